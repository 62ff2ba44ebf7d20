#include "host/device_loop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/services.h"
#include "host/temporary_path.h"
#include "host/termination_signals.h"
#include "tests/host/captured_log.h"
#include "tests/host/pseudo_terminal.h"

namespace spcball::host {
namespace {

using testing::CapturedLog;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PseudoTerminal;

// A stand-in driver: the loop's behaviour is what is under test here, not a device's. Config
// checks that the port opens and pauses briefly; Enable opens the port; every byte that arrives
// becomes one event whose x carries the byte.
constexpr std::uint32_t kFakeConfigPause = 60'000;

extern "C" int32_t fakeEnable(iqDevice* device) {
  iqPort* port = device->port;
  return port->fd == -1 && port->ops->PortOpen(port) != 0 ? 1 : 0;
}

extern "C" int32_t fakeDisable(iqDevice* device) {
  device->port->ops->PortControl(device->port, IQ_PORT_BEFORE_CLOSE, nullptr);
  device->port->ops->PortClose(device->port);
  return 0;
}

extern "C" int32_t fakeRawEvents(iqDevice* device, void*, int32_t size, const uint8_t* bytes) {
  for (int32_t i = 0; i < size; ++i) {
    SpcballEvent event{};
    event.type = SPCBALL_EVENT_TYPE;
    event.length = SPCBALL_EVENT_LENGTH;
    event.x = bytes[i];
    device->PostEvent(device, &event);
  }
  return 0;
}

// What a driver keeps per device, as far as the host is concerned: memory it must free.
struct FakeDriverState {
  std::uint32_t lastButtons;
};

extern "C" int32_t fakeConfig(iqDevice* device, iqEventCallback postEvent) {
  iqPort* port = device->port;
  if (port->ops->PortOpen(port) != 0) {
    return 1;
  }
  iqDelay(kFakeConfigPause);
  device->Config = fakeConfig;
  device->Enable = fakeEnable;
  device->Disable = fakeDisable;
  device->RawEvents = fakeRawEvents;
  device->PostEvent = postEvent;
  port->ops->PortClose(port);
  // Left for the host to release: the leak checker fails the test if it does not.
  device->priv = std::malloc(sizeof(FakeDriverState));
  return 0;
}

// Stand-ins for a device whose bring-up pauses far longer than any test may take: Config (or
// Enable) ends only when a stop cuts its pause short, and then says what the driver says when
// its reset got no answer in time, or succeeds.
constexpr std::uint32_t kEndlessPause = 600'000'000;

extern "C" int32_t endlessConfig(iqDevice* device, iqEventCallback) {
  iqPort* port = device->port;
  if (port->ops->PortOpen(port) != 0) {
    return 1;
  }
  iqDelay(kEndlessPause);
  ErrorF("SPCBALL: Spaceball is not responding.\n");
  port->ops->PortClose(port);
  return 1;
}

extern "C" int32_t endlessEnable(iqDevice* device) {
  if (fakeEnable(device) != 0) {
    return 1;
  }
  iqDelay(kEndlessPause);
  return 0;
}

extern "C" int32_t configWithEndlessEnable(iqDevice* device, iqEventCallback postEvent) {
  const int32_t result = fakeConfig(device, postEvent);
  device->Enable = endlessEnable;
  return result;
}

// Records what the loop reports and lets the test wait for it.
class Recorder : public DeviceObserver {
 public:
  void onEvent(const SpcballEvent& event, std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(mutex_);
    bytes_.push_back(static_cast<char>(event.x));
    changed_.notify_all();
  }
  void onStateChange(const StateChange& change) override {
    std::lock_guard lock(mutex_);
    changes_.push_back(change);
    changed_.notify_all();
  }
  void onBringUpProgress(BringUpStep step, std::chrono::microseconds paused,
                         std::chrono::microseconds expected) override {
    std::lock_guard lock(mutex_);
    if (step == BringUpStep::kConfigure) {
      configurePaused_ = paused;
      configureExpected_ = expected;
    }
    lastProgress_ = {step, paused};
    changed_.notify_all();
  }

  bool waitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), condition);
  }
  // Until the step has paused for a while: the loop is inside the driver's pause.
  bool waitForPauseIn(BringUpStep step) {
    return waitFor([&] {
      return lastProgress_.first == step && lastProgress_.second > std::chrono::microseconds(0);
    });
  }
  bool waitForState(DeviceState state, std::size_t occurrences = 1) {
    return waitFor([&] { return count(state) >= occurrences; });
  }
  bool waitForBytes(const std::string& expected) {
    return waitFor([&] { return bytes_.find(expected) != std::string::npos; });
  }
  std::size_t count(DeviceState state) const {
    std::size_t n = 0;
    for (const auto& change : changes_) {
      n += change.state == state ? 1 : 0;
    }
    return n;
  }
  std::vector<DeviceState> states() const {
    std::lock_guard lock(mutex_);
    std::vector<DeviceState> result;
    for (const auto& change : changes_) {
      result.push_back(change.state);
    }
    return result;
  }
  std::vector<StateChange> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  std::chrono::microseconds configurePaused() const {
    std::lock_guard lock(mutex_);
    return configurePaused_;
  }
  std::chrono::microseconds configureExpected() const {
    std::lock_guard lock(mutex_);
    return configureExpected_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;
  std::vector<StateChange> changes_;
  std::chrono::microseconds configurePaused_{0};
  std::chrono::microseconds configureExpected_{0};
  std::pair<BringUpStep, std::chrono::microseconds> lastProgress_{BringUpStep::kConfigure, 0};
};

// A device path that survives re-plugging, as a udev symlink does: it points to the slave side
// of the pseudo-terminal that plays the device at the time.
class ReplugPath {
 public:
  ReplugPath() {
    std::string directory = host::temporaryPattern("spcball-loop-test");
    EXPECT_NE(mkdtemp(directory.data()), nullptr);
    directory_ = directory;
    path_ = directory_ / "device";
  }
  ~ReplugPath() { std::filesystem::remove_all(directory_); }
  void pointTo(const std::string& target) {
    const auto next = directory_ / "device.next";
    std::filesystem::remove(next);
    std::filesystem::create_symlink(target, next);
    std::filesystem::rename(next, path_);
  }
  // The node goes, as when an adapter is pulled out.
  void unplug() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path directory_;
  std::filesystem::path path_;
};

class DeviceLoopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A failed assertion leaves the loop running: stop it before the recorder goes.
    if (runner_.joinable()) {
      loop_->requestStop();
      runner_.join();
    }
  }

  DeviceLoopOptions options(const std::string& path) {
    DeviceLoopOptions loopOptions;
    loopOptions.portPath = path;
    loopOptions.configure = fakeConfig;
    loopOptions.firstRetryDelay = std::chrono::milliseconds(20);
    loopOptions.longestRetryDelay = std::chrono::milliseconds(80);
    loopOptions.configurePause = std::chrono::microseconds(kFakeConfigPause);
    return loopOptions;
  }
  DeviceLoop& loop(const DeviceLoopOptions& loopOptions) {
    loop_ = std::make_unique<DeviceLoop>(loopOptions, recorder_);
    return *loop_;
  }
  // Runs the loop on a thread of its own, as a program with a user interface would.
  void start(const DeviceLoopOptions& loopOptions) {
    loop(loopOptions);
    runner_ = std::thread([this] { result_ = loop_->run(); });
  }
  LoopResult finish() {
    runner_.join();
    return result_.value();
  }

  CapturedLog log_;
  Recorder recorder_;
  std::unique_ptr<DeviceLoop> loop_;
  std::thread runner_;
  std::optional<LoopResult> result_;
};

TEST_F(DeviceLoopTest, DeliversEveryByteRunAndStopsWhenAskedFromAnotherThread) {
  PseudoTerminal device;
  start(options(device.slavePath()));
  ASSERT_TRUE(recorder_.waitForState(DeviceState::kUp));
  // The loop reads packets: bytes reach the driver with the CR that ends them.
  device.send("abc");
  device.send("de\r");
  ASSERT_TRUE(recorder_.waitForBytes("abcde\r"));
  loop_->requestStop();
  EXPECT_EQ(finish(), LoopResult::kStopped);
  EXPECT_THAT(recorder_.states(), ElementsAre(DeviceState::kBringingUp, DeviceState::kBringingUp,
                                              DeviceState::kUp, DeviceState::kStopped));
  EXPECT_EQ(recorder_.changes()[0].step, BringUpStep::kConfigure);
  EXPECT_EQ(recorder_.changes()[1].step, BringUpStep::kEnable);
  EXPECT_EQ(recorder_.configurePaused(), std::chrono::microseconds(kFakeConfigPause));
  EXPECT_EQ(recorder_.configureExpected(), std::chrono::microseconds(kFakeConfigPause));
}

// Unplugging takes the node away before the line hangs up, as with a USB adapter: a path left
// pointing at a freed pseudo-terminal could reach one that another test has just opened.
TEST_F(DeviceLoopTest, LostDeviceIsBroughtUpAgainWithGrowingBackOffOnceReplugged) {
  ReplugPath path;
  auto first = std::make_unique<PseudoTerminal>();
  path.pointTo(first->slavePath());
  start(options(path.path()));
  ASSERT_TRUE(recorder_.waitForState(DeviceState::kUp));
  first->send("1\r");
  ASSERT_TRUE(recorder_.waitForBytes("1\r"));

  path.unplug();
  first.reset();
  ASSERT_TRUE(recorder_.waitForState(DeviceState::kLost));
  // Let several attempts fail while nothing is plugged in.
  ASSERT_TRUE(recorder_.waitForState(DeviceState::kReconnecting, 4));
  PseudoTerminal second;
  path.pointTo(second.slavePath());
  ASSERT_TRUE(recorder_.waitForState(DeviceState::kUp, 2));
  second.send("2\r");
  ASSERT_TRUE(recorder_.waitForBytes("1\r2\r"));
  loop_->requestStop();
  EXPECT_EQ(finish(), LoopResult::kStopped);

  std::vector<std::chrono::milliseconds> waits;
  int lastAttempt = 0;
  for (const auto& change : recorder_.changes()) {
    if (change.state == DeviceState::kLost) {
      EXPECT_THAT(change.detail, HasSubstr("hung up"));
    }
    if (change.state == DeviceState::kReconnecting) {
      waits.push_back(change.retryIn);
      EXPECT_EQ(change.attempt, ++lastAttempt);
    }
  }
  ASSERT_GE(waits.size(), 4u);
  EXPECT_EQ(waits[0], std::chrono::milliseconds(20));
  EXPECT_EQ(waits[1], std::chrono::milliseconds(40));
  EXPECT_EQ(waits[2], std::chrono::milliseconds(80));
  EXPECT_EQ(waits[3], std::chrono::milliseconds(80));
  EXPECT_THAT(log_.text(), HasSubstr("cannot open " + path.path()));
}

TEST_F(DeviceLoopTest, GivesUpAfterTheAllowedAttempts) {
  ReplugPath path;
  auto device = std::make_unique<PseudoTerminal>();
  path.pointTo(device->slavePath());
  DeviceLoopOptions loopOptions = options(path.path());
  loopOptions.reconnectAttempts = 2;
  start(loopOptions);
  ASSERT_TRUE(recorder_.waitForState(DeviceState::kUp));
  path.unplug();
  device.reset();
  EXPECT_EQ(finish(), LoopResult::kGaveUp);
  EXPECT_EQ(recorder_.count(DeviceState::kReconnecting), 2u);
  EXPECT_EQ(recorder_.states().back(), DeviceState::kFailed);
}

// The failed step's log is written, or left to the observer, which gets it either way.
TEST_F(DeviceLoopTest, DeviceThatDoesNotConfigureFailsTheRun) {
  for (const bool toObserver : {false, true}) {
    SCOPED_TRACE(toObserver ? "log to the observer" : "log written");
    CapturedLog log;
    Recorder recorder;
    DeviceLoopOptions loopOptions = options("/nonexistent/ttyUSB7");
    loopOptions.failureLogToObserver = toObserver;
    EXPECT_EQ(DeviceLoop(loopOptions, recorder).run(), LoopResult::kBringUpFailed);
    EXPECT_THAT(recorder.states(), ElementsAre(DeviceState::kBringingUp, DeviceState::kFailed));
    EXPECT_THAT(recorder.changes().back().failureLog,
                HasSubstr("host: cannot open /nonexistent/ttyUSB7"));
    EXPECT_EQ(log.text().find("cannot open") != std::string::npos, !toObserver) << log.text();
  }
}

// Each way of failing is told once however often it repeats; a new one is told when it comes.
TEST_F(DeviceLoopTest, WaitsForADeviceThatIsNotThereAtFirstAndTellsEachFailureOnce) {
  ReplugPath path;
  DeviceLoopOptions loopOptions = options(path.path());
  loopOptions.waitForDevice = true;
  start(loopOptions);
  ASSERT_TRUE(recorder_.waitForState(DeviceState::kReconnecting, 4));
  const std::filesystem::path notATerminal =
      std::filesystem::path(path.path()).parent_path() / "file";
  std::fclose(std::fopen(notATerminal.c_str(), "w"));
  path.pointTo(notATerminal.string());
  const std::vector<DeviceState> before = recorder_.states();
  const auto attempts = static_cast<std::size_t>(
      std::count(before.begin(), before.end(), DeviceState::kReconnecting));
  ASSERT_TRUE(recorder_.waitForState(DeviceState::kReconnecting, attempts + 3));
  PseudoTerminal device;
  path.pointTo(device.slavePath());
  ASSERT_TRUE(recorder_.waitForState(DeviceState::kUp));
  device.send("1\r");
  ASSERT_TRUE(recorder_.waitForBytes("1\r"));
  loop_->requestStop();
  EXPECT_EQ(finish(), LoopResult::kStopped);

  const auto occurrences = [&](const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = log_.text().find(piece); at != std::string::npos;
         at = log_.text().find(piece, at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(occurrences("cannot open " + path.path()), 1u) << log_.text();
  EXPECT_EQ(occurrences("is not a serial port"), 1u) << log_.text();
  EXPECT_EQ(recorder_.count(DeviceState::kFailed), 0u);
  const std::vector<DeviceState> states = recorder_.states();
  EXPECT_EQ(states.front(), DeviceState::kBringingUp);
  EXPECT_EQ(std::count(states.begin(), states.end(), DeviceState::kUp), 1);
}

TEST_F(DeviceLoopTest, TerminationSignalStopsTheLoop) {
  PseudoTerminal device;
  TerminationSignals signals;
  DeviceLoopOptions loopOptions = options(device.slavePath());
  loopOptions.stopDescriptors.push_back(signals.descriptor());
  start(loopOptions);
  ASSERT_TRUE(recorder_.waitForState(DeviceState::kUp));
  std::raise(SIGTERM);
  EXPECT_EQ(finish(), LoopResult::kStopped);
  EXPECT_EQ(signals.received(), SIGTERM);
  EXPECT_EQ(recorder_.states().back(), DeviceState::kStopped);
}

bool hungUp(int master) {
  pollfd entry{master, POLLIN, 0};
  return poll(&entry, 1, 0) > 0 && (entry.revents & POLLHUP) != 0;
}

// A stop during a step's pause ends the run at once, by request or by signal: the port closed,
// no "up", and nothing of what the driver says about a reset it did not wait for.
TEST_F(DeviceLoopTest, StopDuringABringUpPauseEndsTheRunAtOnceWithThePortClosed) {
  struct Case {
    const char* name;
    iqConfigMethod configure;
    BringUpStep step;
    bool bySignal;
  };
  const std::vector<Case> cases{
      {"configure, requested", endlessConfig, BringUpStep::kConfigure, false},
      {"configure, SIGINT", endlessConfig, BringUpStep::kConfigure, true},
      {"enable, requested", configWithEndlessEnable, BringUpStep::kEnable, false},
      {"enable, SIGTERM", configWithEndlessEnable, BringUpStep::kEnable, true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    PseudoTerminal device;
    TerminationSignals signals;
    Recorder recorder;
    DeviceLoopOptions loopOptions = options(device.slavePath());
    loopOptions.configure = each.configure;
    loopOptions.stopDescriptors.push_back(signals.descriptor());
    DeviceLoop loop(loopOptions, recorder);
    std::optional<LoopResult> result;
    std::thread runner([&] { result = loop.run(); });
    ASSERT_TRUE(recorder.waitForPauseIn(each.step));
    EXPECT_FALSE(hungUp(device.master())) << "the port is not open during the pause";
    if (each.bySignal) {
      std::raise(each.step == BringUpStep::kConfigure ? SIGINT : SIGTERM);
    } else {
      loop.requestStop();
    }
    // Without the stop the pause would last ten minutes, past the test's time limit.
    runner.join();
    EXPECT_EQ(result, LoopResult::kStopped);
    EXPECT_TRUE(hungUp(device.master())) << "the port is still open";
    const std::vector<DeviceState> states = recorder.states();
    EXPECT_EQ(states.back(), DeviceState::kStopped);
    EXPECT_THAT(states, Not(Contains(DeviceState::kUp)));
    EXPECT_THAT(states, Not(Contains(DeviceState::kFailed)));
  }
  EXPECT_THAT(log_.text(), Not(HasSubstr("not responding")));
}

TEST_F(DeviceLoopTest, StopRequestedBeforeTheRunEndsItAtOnce) {
  PseudoTerminal device;
  DeviceLoop& early = loop(options(device.slavePath()));
  early.requestStop();
  EXPECT_EQ(early.run(), LoopResult::kStopped);
  EXPECT_TRUE(recorder_.states().empty());
}

}  // namespace
}  // namespace spcball::host
