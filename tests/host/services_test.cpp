/*
 * Checks what the host offers the driver: pauses, the log and option lookup. Pauses report their
 * slices to a hook and can be cut short by a readable descriptor, after which the log is silent
 * too until the interruption's scope ends. Log captures belong to a thread and nest. Sinks and
 * options outlive a single call, so the tests put them back through scoped objects or an explicit
 * reset.
 */
#include "host/services.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/temporary_path.h"
#include "tests/host/captured_log.h"

namespace spcball::host {
namespace {

using testing::CapturedLog;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Le;
using ::testing::MatchesRegex;

// Does nothing, but must be installed: the default action of SIGUSR1 would end the test program.
// Its arrival alone interrupts a sleep.
extern "C" void ignoreSignal(int) {}

// A signal about every 5 ms hits the sleeping thread, so a pause of 100 ms is interrupted many
// times. A sleep that did not go on with the remaining time would end after the first one.
TEST(DelayTest, SleepsTheFullTimeWhileSignalsArrive) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  iqDelay(100'000);
  const auto slept = std::chrono::steady_clock::now() - start;
  done = true;
  interrupter.join();
  // Restored only after the join, since a signal sent later would meet the earlier handler, which
  // may end the program.
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GE(slept, std::chrono::milliseconds(100));
}

// Hooks nest: the inner one hears the pause of 1'000 in place of the outer, which is back for the
// 3'000. The last pause has no hook. The outer one thus hears 120'000 + 3'000 = 123'000, and with
// slices of at most 50'000 the first pause takes three or more.
TEST(DelayTest, HookHearsThePauseInSlicesThatAddUpToIt) {
  std::vector<std::chrono::microseconds> slices;
  {
    ScopedDelayHook hook([&](std::chrono::microseconds slept) { slices.push_back(slept); });
    iqDelay(120'000);
    {
      ScopedDelayHook inner([](std::chrono::microseconds) {});
      iqDelay(1'000);
    }
    iqDelay(3'000);
  }
  iqDelay(1'000);
  ASSERT_FALSE(slices.empty());
  EXPECT_THAT(slices, Each(Le(std::chrono::microseconds(50'000))));
  std::chrono::microseconds total{0};
  for (auto slice : slices) {
    total += slice;
  }
  EXPECT_EQ(total, std::chrono::microseconds(123'000));
}

// Long enough that a pause which is not cut short runs past the test's time limit.
constexpr std::uint32_t kEndlessPause = 600'000'000;

// A pipe whose read end stands for a stop request. The byte is never read, so the end stays
// readable and the request also holds for later pauses.
class StopPipe {
 public:
  StopPipe() { EXPECT_EQ(pipe(ends_), 0); }
  ~StopPipe() {
    close(ends_[0]);
    close(ends_[1]);
  }
  int readEnd() const { return ends_[0]; }
  void askToStop() const { ASSERT_EQ(write(ends_[1], "x", 1), 1); }

 private:
  int ends_[2]{-1, -1};
};

std::chrono::microseconds sum(const std::vector<std::chrono::microseconds>& slices) {
  std::chrono::microseconds total{0};
  for (auto slice : slices) {
    total += slice;
  }
  return total;
}

TEST(DelayInterruptionTest, PausesInFullUntilAStopThenNotAtAll) {
  CapturedLog log;
  StopPipe stop;
  std::vector<std::chrono::microseconds> slices;
  ScopedDelayHook hook([&](std::chrono::microseconds slept) { slices.push_back(slept); });
  {
    ScopedDelayInterruption interruption({stop.readEnd()});
    iqDelay(70'000);
    EXPECT_EQ(sum(slices), std::chrono::microseconds(70'000));
    EXPECT_FALSE(interruption.cutShort());
    ErrorF("before %d\n", 1);

    slices.clear();
    // Asked for from within the pause, once it has slept a slice.
    ScopedDelayHook asker([&](std::chrono::microseconds slept) {
      slices.push_back(slept);
      // Asks once, after the first slice; the pause must notice it before it has run its full
      // length.
      if (slices.size() == 1) {
        stop.askToStop();
      }
    });
    iqDelay(kEndlessPause);
    EXPECT_TRUE(interruption.cutShort());
    // The slice that was under way counts in full, so at least 50'000 has been slept when the stop
    // takes effect.
    EXPECT_GE(sum(slices), std::chrono::microseconds(50'000));
    EXPECT_LT(sum(slices), std::chrono::microseconds(kEndlessPause));
    ErrorF("after the stop\n");

    slices.clear();
    iqDelay(kEndlessPause);
    EXPECT_TRUE(slices.empty()) << "a pause after a stop returns at once";
  }
  ErrorF("after the scope\n");
  // "after the stop" is missing: once the pause was cut short, messages are dropped until the
  // interruption goes out of scope.
  EXPECT_EQ(log.text(), "before 1\nafter the scope\n");
}

// The readable descriptor comes second, behind a quiet one, so the pause has to watch the whole
// list and not just its first entry.
TEST(DelayInterruptionTest, ADescriptorReadableBeforeThePauseCutsItShort) {
  StopPipe other;
  StopPipe stop;
  stop.askToStop();
  ScopedDelayInterruption interruption({other.readEnd(), stop.readEnd()});
  iqDelay(kEndlessPause);
  EXPECT_TRUE(interruption.cutShort());
}

TEST(LogTest, ErrorFWritesTheFormattedTextUnchanged) {
  CapturedLog log;
  ErrorF("Size=%d: ", 3);
  ErrorF("%02x, ", 0x0d);
  ErrorF("\n");
  const std::string longText(3000, 'x');
  ErrorF("SPCBALL: %s|%d\n", longText.c_str(), -7);
  // The pieces join with nothing added between them, and the 3000 characters would show a message
  // cut to a smaller fixed buffer.
  EXPECT_EQ(log.text(), "Size=3: 0d, \nSPCBALL: " + longText + "|-7\n");
}

TEST(LogTest, EachThreadsCaptureKeepsItsOwnMessages) {
  CapturedLog log;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  // Sized before the threads start, so each writes to its own element and needs no lock. The
  // jthreads join at the end of the block, before the results are read.
  std::vector<std::string> captured(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int index = 0; index < kThreads; ++index) {
      threads.emplace_back([&captured, index] {
        ScopedLogCapture capture;
        for (int line = 0; line < kLines; ++line) {
          ErrorF("device %d line %d\n", index, line);
        }
        captured[index] = capture.text();
      });
    }
  }
  for (int index = 0; index < kThreads; ++index) {
    std::string expected;
    for (int line = 0; line < kLines; ++line) {
      expected += "device " + std::to_string(index) + " line " + std::to_string(line) + "\n";
    }
    EXPECT_EQ(captured[index], expected);
  }
  EXPECT_EQ(log.text(), "");
  {
    ScopedLogCapture outer;
    {
      ScopedLogCapture inner;
      ErrorF("inner\n");
      EXPECT_EQ(inner.text(), "inner\n");
      // Hands the captured text on to the capture around it, which is why `outer` holds it below.
      inner.release();
    }
    EXPECT_EQ(outer.text(), "inner\n");
  }
  ErrorF("back to the log\n");
  EXPECT_EQ(log.text(), "back to the log\n");
}

TEST(LogTest, LogFileReceivesTheTextAndAFileThatCannotOpenIsNamed) {
  std::string path = host::temporaryPattern("spcball-log-test");
  const int fd = mkstemp(path.data());
  ASSERT_NE(fd, -1);
  close(fd);
  std::string error;
  ASSERT_TRUE(logToFile(path, error)) << error;
  // Two calls make up one line, so the time is expected once, before "first", and not again before
  // ", second".
  ErrorF("first %s", "piece");
  ErrorF(", second\n");
  // The user's messages go where the log goes.
  writeMessage("a message\n");
  EXPECT_EQ(logFilePath(), path);
  setLogSink({});
  EXPECT_EQ(logFilePath(), std::nullopt);
  std::ifstream file(path);
  std::stringstream contents;
  contents << file.rdbuf();
  // Each line begins with the time it was written at, to the millisecond, and the offset.
  const std::string time =
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}[-+][0-9]{4}";
  EXPECT_THAT(contents.str(),
              MatchesRegex(time + " first piece, second\n" + time + " a message\n"));
  std::remove(path.c_str());

  EXPECT_FALSE(logToFile("/nonexistent/dir/spcball.log", error));
  EXPECT_THAT(error, HasSubstr("/nonexistent/dir/spcball.log"));
  EXPECT_THAT(error, HasSubstr("No such file or directory"));
}

// The options are shared by the whole program, so each test clears them; an entry left behind
// would answer lookups in the next one.
class OptionLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { device_.name = "ball"; }
  void TearDown() override { hostOptions().clear(); }
  int32_t lookup(const char* key, int32_t kind = IQ_CONFIG_BOOLEAN, int32_t fallback = 0) {
    return iqGetConfig(&device_, key, kind, fallback);
  }
  iqDevice device_{};
};

TEST_F(OptionLookupTest, BooleansReadInEveryAcceptedSpelling) {
  const std::vector<std::pair<const char*, int32_t>> cases{
      {"on", 1}, {"off", 0}, {"true", 1}, {"false", 0}, {"yes", 1},
      {"no", 0}, {"1", 1},   {"0", 0},    {"ON", 1},    {"False", 0}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    hostOptions().set("ball", "TransEnable", text);
    // The fallback is the opposite of the expected value, 0 for "on" and 1 for "off", so a lookup
    // that merely falls back cannot pass.
    EXPECT_EQ(lookup("TransEnable", IQ_CONFIG_BOOLEAN, 1 - expected), expected);
  }
}

// The fallback comes back as given, even a 7 for a boolean. Spellings are not trimmed, so " on" is
// unreadable, and an unreadable value is also logged. A device without a name, or no device, gets
// the fallback too.
TEST_F(OptionLookupTest, MissingOrUnreadableValuesAnswerTheFallback) {
  EXPECT_EQ(lookup("RotEnable", IQ_CONFIG_BOOLEAN, 7), 7);
  for (const char* text : {"maybe", "", " on", "2"}) {
    SCOPED_TRACE(text);
    hostOptions().set("ball", "RotEnable", text);
    CapturedLog log;
    EXPECT_EQ(lookup("RotEnable", IQ_CONFIG_BOOLEAN, 5), 5);
    EXPECT_THAT(log.text(), HasSubstr("option RotEnable of ball"));
  }
  iqDevice unnamed{};
  EXPECT_EQ(iqGetConfig(&unnamed, "RotEnable", IQ_CONFIG_BOOLEAN, 3), 3);
  EXPECT_EQ(iqGetConfig(nullptr, "RotEnable", IQ_CONFIG_BOOLEAN, 3), 3);
}

TEST_F(OptionLookupTest, KeysIgnoreCaseAndDeviceEntriesOverrideTheDefault) {
  hostOptions().set(OptionTable::kAnyDevice, "DominantAxisOnly", "on");
  hostOptions().set("other", "DominantAxisOnly", "off");
  EXPECT_EQ(lookup("dominantaxisonly"), 1);
  hostOptions().set("ball", "DOMINANTAXISONLY", "off");
  // The fallback is 1 here, so the 0 can only come from the device's own entry, which wins over
  // the "on" for any device.
  EXPECT_EQ(lookup("DominantAxisOnly", IQ_CONFIG_BOOLEAN, 1), 0);
}

TEST_F(OptionLookupTest, OtherKindsReadIntegers) {
  hostOptions().set("ball", "Threshold", "-250");
  EXPECT_EQ(lookup("Threshold", 0, 9), -250);
  // Digits followed by other characters are refused as a whole: the answer is the fallback 9, not
  // 12.
  hostOptions().set("ball", "Threshold", "12x");
  CapturedLog log;
  EXPECT_EQ(lookup("Threshold", 0, 9), 9);
  EXPECT_THAT(log.text(), HasSubstr("a number"));
}

}  // namespace
}  // namespace spcball::host
