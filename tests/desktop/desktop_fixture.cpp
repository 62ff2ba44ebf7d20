/*
 * Starts a virtual X session and its key recorders for a test, and turns what the recorders print
 * into values a test can compare. A session has to be started before a recorder, and a recorder
 * before its window can be activated by name, because the window ids are kept per program as the
 * recorders report them. The readers of key lines share one parser, and the waits are polls that
 * give up at a limit.
 */
#include "tests/desktop/desktop_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace spcball::desktop::testing {

using namespace std::chrono_literals;
using tools::testing::Process;

namespace {

// The recorder's lines after "ready" and the first `skip`, as the words they hold.
std::vector<std::vector<std::string>> keyWords(Process& recorder, std::size_t skip,
                                               std::size_t count, std::chrono::milliseconds limit) {
  // The 1 stands for the "ready" line: skip 4 and count 4 wait for 9 lines. A timeout is not
  // reported here; the caller gets the lines that came.
  recorder.waitFor([&] { return recorder.outLines().size() >= 1 + skip + count; }, limit);
  const std::vector<std::string> lines = recorder.outLines();
  std::vector<std::vector<std::string>> words;
  // Runs to the last line, not to `count`, so surplus keys that have already come show up in the
  // caller's comparison.
  for (std::size_t index = 1 + skip; index < lines.size(); ++index) {
    std::istringstream line(lines[index]);
    std::vector<std::string> each;
    for (std::string word; line >> word;) {
      each.push_back(word);
    }
    words.push_back(each);
  }
  return words;
}

}  // namespace

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Moving on by one character counts overlapping matches too: "aa" is in "aaa" twice.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

bool said(Process& process, const std::string& text) {
  return process.waitFor([&] { return process.err().find(text) != std::string::npos; }, kLimit);
}

std::vector<std::string> keyLines(Process& recorder, std::size_t skip, std::size_t count,
                                  std::chrono::milliseconds limit) {
  std::vector<std::string> lines;
  for (const auto& words : keyWords(recorder, skip, count, limit)) {
    // A malformed line keeps its place as "?", so the lines after it do not shift.
    lines.push_back(words.size() >= 2 ? words[0] + " " + words[1] : "?");
  }
  return lines;
}

std::vector<long> keyTimes(Process& recorder, std::size_t skip, std::size_t count,
                           std::chrono::milliseconds limit) {
  std::vector<long> times;
  for (const auto& words : keyWords(recorder, skip, count, limit)) {
    times.push_back(words.size() >= 3 ? std::stol(words[2]) : -1);
  }
  return times;
}

void DesktopSessionTest::startSession(bool windowManager) {
  // GTEST_SKIP returns from this function only; a caller with more to set up must check
  // IsSkipped() itself.
  if (const auto missing = firstMissing({"Xvfb", "openbox", "xdotool"})) {
    GTEST_SKIP() << *missing << " is not installed (scripts/bootstrap installs it)";
  }
  ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("SPNAV_SOCKET");
  session_ = std::make_unique<XSession>(windowManager);
}

std::unique_ptr<Process> DesktopSessionTest::startRecorder(const std::string& program,
                                                           const std::string& windowClass) {
  // The link's name becomes the name the program runs under, so one test cannot use the same
  // `program` twice: the second symlink fails.
  const std::string link = runtime_.path() + "/" + program;
  EXPECT_EQ(::symlink(KEY_RECORDER, link.c_str()), 0) << link;
  auto recorder = std::make_unique<Process>(std::vector<std::string>{link, windowClass});
  EXPECT_TRUE(recorder->waitFor([&] { return !recorder->outLines().empty(); }, kLimit))
      << recorder->err();
  // The expectation above does not end the function, and front() of an empty vector is undefined.
  if (recorder->outLines().empty()) {
    return recorder;
  }
  windows_[program] = recorder->outLines().front().substr(std::string("ready ").size());
  activate(program);
  return recorder;
}

void DesktopSessionTest::activate(const std::string& program) {
  // --sync makes xdotool wait for the activation, so keys sent after this returns go to that
  // window.
  Process xdotool({*findProgram("xdotool"), "windowactivate", "--sync", windows_[program]});
  EXPECT_EQ(xdotool.wait(kLimit), 0) << xdotool.err();
}

bool DesktopSessionTest::waitUntilNoKeyDown() {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!session_->keysDown().empty()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace spcball::desktop::testing
