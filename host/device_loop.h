// The event loop for one device: brings the device up through its driver, hands every run of
// bytes that arrives on the port to the driver, and delivers the driver's events and the loop's
// state changes to an observer. A device whose line goes away is disabled and brought up again
// with a growing back-off until it answers.
#ifndef HOST_DEVICE_LOOP_H_
#define HOST_DEVICE_LOOP_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "iq/iq.h"
#include "spcball/event.h"

namespace spcball::host {

enum class DeviceState {
  kBringingUp,    // Config (first time only) or Enable is running; its pauses are reported
  kUp,            // enabled: events flow
  kLost,          // the line went away; the device is being disabled
  kReconnecting,  // waiting before the next attempt to bring the device up again
  kFailed,        // the device did not come up; run() returns
  kStopped        // stopped on request; the device is disabled; run() returns
};

std::string_view toString(DeviceState state);

enum class BringUpStep { kConfigure, kEnable };

struct StateChange {
  DeviceState state = DeviceState::kBringingUp;
  // kLost: what happened to the line; kFailed: what did not succeed. Empty otherwise.
  std::string detail;
  // kBringingUp: which step starts.
  BringUpStep step = BringUpStep::kConfigure;
  // kReconnecting, and the kBringingUp that follows it: the attempt since the loss (or since the
  // first failed bring-up, when waiting for the device), from 1.
  int attempt = 0;
  // kReconnecting: how long the loop waits before the attempt.
  std::chrono::milliseconds retryIn{0};
  // kUp: the lines a person can read in the device's reply to the reset that brought it up
  // ("@1 Spaceball alive and well after a reset.", ...), as printableReplyLines finds them.
  std::vector<std::string> deviceSaid;
  // kReconnecting and kFailed after a bring-up step that failed: what the driver and the host
  // wrote to the log during that step (also when it was not written; see
  // DeviceLoopOptions::failureLogToObserver).
  std::string failureLog;
};

// Called on the thread that runs the loop, one call at a time. Implementations must not throw
// (an exception from onEvent is logged and dropped; one from the others ends run()), and may
// call DeviceLoop::requestStop.
class DeviceObserver {
 public:
  virtual ~DeviceObserver() = default;
  // One event from the driver, valid only during the call. `receivedAt`: when the loop read the
  // bytes that completed it, on the steady clock; a wall-clock time is for showing only, and is
  // made where it is shown.
  virtual void onEvent(const SpcballEvent& event,
                       std::chrono::steady_clock::time_point receivedAt) = 0;
  virtual void onStateChange(const StateChange& change) { static_cast<void>(change); }
  // While a bring-up step runs: how much of its pauses has passed, and how long they are in all
  // (`paused` may pass `expected` when the driver pauses longer than foreseen). Comes at the
  // start of the step and at least every 50 ms of pause.
  virtual void onBringUpProgress(BringUpStep step, std::chrono::microseconds paused,
                                 std::chrono::microseconds expected) {
    static_cast<void>(step);
    static_cast<void>(paused);
    static_cast<void>(expected);
  }
};

struct DeviceLoopOptions {
  std::string portPath;                  // the serial device
  std::string deviceName = "spaceball";  // the name options are looked up under (hostOptions())
  int rate = 9600;                       // goes into the port's settings text "8N1,<rate>"
  iqConfigMethod configure = nullptr;    // the driver's entry point, e.g. spcballConfig
  // Descriptors that stop the loop once readable, e.g. TerminationSignals::descriptor().
  std::vector<int> stopDescriptors;
  std::chrono::milliseconds firstRetryDelay{500};     // back-off after a loss: doubles from here
  std::chrono::milliseconds longestRetryDelay{8000};  // up to here
  int reconnectAttempts = 0;  // attempts after a loss before run() gives up; 0: no limit
  // When the device does not come up at first (missing, busy, silent), keep trying as after a
  // loss (kReconnecting, then kBringingUp), without a limit, instead of returning
  // kBringUpFailed.
  bool waitForDevice = false;
  // Leaves the log of a bring-up step that failed unwritten, for the observer to tell in its own
  // words from StateChange::failureLog: a program that can name the cause itself says it once.
  bool failureLogToObserver = false;
  // What the driver's bring-up steps pause in all, for the progress reports.
  std::chrono::microseconds configurePause{3'003'000};
  std::chrono::microseconds enablePause{2'503'000};
};

enum class LoopResult {
  kStopped,        // requestStop() or a stop descriptor
  kBringUpFailed,  // Config or the first Enable failed
  kGaveUp          // reconnectAttempts attempts after a loss all failed
};

// Owns the device record, the port record and the byte queue of one device. A loop runs once:
// run() on a loop that was stopped before returns kStopped at once. A bring-up step that fails
// the way the one before it failed writes nothing to the log: a device that stays away is told
// once, not once per retry. Every failed attempt, after a loss or while waiting for the device,
// is followed by a wait that doubles from firstRetryDelay up to longestRetryDelay.
class DeviceLoop {
 public:
  // Throws std::system_error when the loop's wake-up pipe cannot be made, and
  // std::invalid_argument without options.configure.
  DeviceLoop(DeviceLoopOptions options, DeviceObserver& observer);
  ~DeviceLoop();
  DeviceLoop(const DeviceLoop&) = delete;
  DeviceLoop& operator=(const DeviceLoop&) = delete;

  // Brings the device up (Config, then Enable) and serves it until stopped or failed. The
  // driver's pauses block this thread; a stop requested during a bring-up step cuts them short
  // (see ScopedDelayInterruption), and run() returns kStopped soon, whatever the step made of
  // its shortened pauses. On return the device is disabled, its port closed and the driver's
  // state released.
  LoopResult run();

  // Ends run() soon. Safe from any thread and from a signal handler.
  void requestStop() noexcept;
  bool stopRequested() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace spcball::host

#endif  // HOST_DEVICE_LOOP_H_
