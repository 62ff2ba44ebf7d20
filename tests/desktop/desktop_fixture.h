// What the desktop part's end-to-end tests share: a virtual X session of their own (Xvfb, and
// openbox where asked) with a runtime folder of its own, X clients that record the keys they get,
// and the X server's view of the keys down.
#ifndef TESTS_DESKTOP_DESKTOP_FIXTURE_H_
#define TESTS_DESKTOP_DESKTOP_FIXTURE_H_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop/x_session.h"
#include "tests/serve/harness.h"
#include "tests/support/time_limit.h"
#include "tests/tools/process.h"

namespace spcball::desktop::testing {

inline constexpr auto kLimit = spcball::testing::limitFor(std::chrono::seconds(2));

// How many times `part` is in `text`.
std::size_t occurrences(const std::string& text, const std::string& part);

// Whether `process` has said `text` on its standard error within the limit.
bool said(tools::testing::Process& process, const std::string& text);

// A recorder's key lines after the first `skip`, once there are `count` of them (fewer when they
// do not come): "press NAME", "release NAME".
std::vector<std::string> keyLines(tools::testing::Process& recorder, std::size_t skip,
                                  std::size_t count, std::chrono::milliseconds limit = kLimit);
// The X server's times of those lines, in milliseconds.
std::vector<long> keyTimes(tools::testing::Process& recorder, std::size_t skip, std::size_t count,
                           std::chrono::milliseconds limit = kLimit);

class DesktopSessionTest : public ::testing::Test {
 protected:
  // Skips the test where a program it needs is missing.
  void startSession(bool windowManager);

  const std::string& runtimeFolder() const { return runtime_.path(); }
  // A key recorder with WM_CLASS class `windowClass`, run as `program`, with its window mapped
  // and active.
  std::unique_ptr<tools::testing::Process> startRecorder(const std::string& program,
                                                         const std::string& windowClass);
  void activate(const std::string& program);
  bool waitUntilNoKeyDown();

  spnav::testing::TemporaryDirectory runtime_;
  std::unique_ptr<XSession> session_;
  std::map<std::string, std::string> windows_;
};

}  // namespace spcball::desktop::testing

#endif  // TESTS_DESKTOP_DESKTOP_FIXTURE_H_
