// Collects what the host writes to its log while it lives.
#ifndef TESTS_HOST_CAPTURED_LOG_H_
#define TESTS_HOST_CAPTURED_LOG_H_

#include <mutex>
#include <string>

#include "host/services.h"

namespace spcball::host::testing {

class CapturedLog {
 public:
  CapturedLog() {
    setLogSink([this](std::string_view piece) {
      std::lock_guard lock(mutex_);
      text_ += piece;
    });
  }
  ~CapturedLog() { setLogSink({}); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace spcball::host::testing

#endif  // TESTS_HOST_CAPTURED_LOG_H_
