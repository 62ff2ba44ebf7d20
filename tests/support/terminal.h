// A pseudo-terminal for tests that hand a program a terminal where it expects a file.
#ifndef TESTS_SUPPORT_TERMINAL_H_
#define TESTS_SUPPORT_TERMINAL_H_

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace spcball::testing {

// The path of a fresh pseudo-terminal's slave side, open on its master side while it lives.
class Terminal {
 public:
  Terminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    const char* name = ::ptsname(master_);
    path_ = name != nullptr ? name : "";
  }
  ~Terminal() { ::close(master_); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  const std::string& path() const { return path_; }

 private:
  int master_;
  std::string path_;
};

}  // namespace spcball::testing

#endif  // TESTS_SUPPORT_TERMINAL_H_
