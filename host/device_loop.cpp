/*
 * Runs one device from bring-up to its end. run() alternates between comeUp, which repeats
 * attemptOnce with waits between, and serve, which returns on a stop or a loss; endings reached
 * after the start go through finish. The `stop` flag is shared by all of them and is set by
 * requestStop or by a readable descriptor, so each wait and each bring-up step is followed by a
 * look at it.
 */
#include "host/device_loop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "host/device_loop_internal.h"

namespace spcball::host {

std::string_view toString(DeviceState state) {
  switch (state) {
    case DeviceState::kBringingUp:
      return "bringing up";
    case DeviceState::kUp:
      return "up";
    case DeviceState::kLost:
      return "lost";
    case DeviceState::kReconnecting:
      return "reconnecting";
    case DeviceState::kFailed:
      return "failed";
    case DeviceState::kStopped:
      return "stopped";
  }
  // Reached for a value outside the enumerators. Having no default case lets compilers warn when a
  // state is added and not named here.
  return "unknown";
}

std::vector<pollfd> DeviceLoop::Impl::stopPollSet() const {
  std::vector<pollfd> set;
  set.push_back({wakeRead, POLLIN, 0});
  for (int fd : options.stopDescriptors) {
    set.push_back({fd, POLLIN, 0});
  }
  return set;
}

// Any event counts, including a hang-up or error that poll reports unasked. `from` skips leading
// entries that are not stop descriptors, and a stop set earlier also gives true.
bool DeviceLoop::Impl::anyStopReady(const std::vector<pollfd>& set, std::size_t from) {
  for (std::size_t i = from; i < set.size(); ++i) {
    if (set[i].revents != 0) {
      stop = true;
    }
  }
  return stop;
}

bool DeviceLoop::Impl::waitForStop(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // A fixed deadline means that a poll interrupted by a signal goes on with the time left, not
  // with the whole timeout again.
  const auto deadline = Clock::now() + timeout;
  std::vector<pollfd> set = stopPollSet();
  // Polls at least once, so that a timeout of 0 still sees a stop descriptor that is readable.
  while (!stop) {
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                 std::chrono::milliseconds(0));
    if (poll(set.data(), set.size(), static_cast<int>(left.count())) > 0) {
      anyStopReady(set, 0);
    } else if (left.count() == 0) {
      return false;
    }
  }
  return true;
}

// Does not disable the device, so callers do that first where it was enabled. The report comes
// last, when the port is closed and the driver's state released.
LoopResult DeviceLoop::Impl::finish(LoopResult result, StateChange change) {
  port.ops->PortClose(&port);
  releaseDriverState();
  report(std::move(change));
  return result;
}

DeviceLoop::Impl::Attempt DeviceLoop::Impl::attemptOnce(int attempt) {
  if (!configured) {
    report(bringingUp(BringUpStep::kConfigure, attempt));
    const int configuration = attemptBringUp(BringUpStep::kConfigure);
    if (waitForStop(std::chrono::milliseconds(0))) {
      return Attempt::kStopped;
    }
    if (configuration != 0) {
      // A configuration that failed may leave the port open on a device that has gone.
      port.ops->PortClose(&port);
      return Attempt::kNotConfigured;
    }
    // Stays set after a loss, so later attempts go straight to Enable; until then each attempt
    // configures again.
    configured = true;
  }
  return enable(attempt);
}

// Returns nothing once the device is up, otherwise the result for run(), already reported through
// finish. A first bring-up starts at attempt 0, without a wait; after a loss it starts at 1 and
// waits first.
std::optional<LoopResult> DeviceLoop::Impl::comeUp(Retrying retrying) {
  const bool afterLoss = retrying == Retrying::kAfterLoss;
  std::chrono::milliseconds delay = options.firstRetryDelay;
  for (int attempt = afterLoss ? 1 : 0;; ++attempt) {
    if (attempt > 0) {
      // With a limit of 3, attempts 1 to 3 are made and the fourth pass gives up before waiting.
      if (afterLoss && options.reconnectAttempts > 0 && attempt > options.reconnectAttempts) {
        return finish(LoopResult::kGaveUp,
                      changeTo(DeviceState::kFailed, "the device did not come back after " +
                                                         std::to_string(options.reconnectAttempts) +
                                                         " attempts"));
      }
      StateChange waiting = reconnecting(attempt, delay);
      waiting.failureLog = lastFailureLog;
      report(std::move(waiting));
      if (waitForStop(delay)) {
        return finish(LoopResult::kStopped, changeTo(DeviceState::kStopped));
      }
      // With the default options the waits are 500, 1000, 2000, 4000 and then 8000 ms each time.
      delay = std::min(delay * 2, options.longestRetryDelay);
    }
    const Attempt outcome = attemptOnce(attempt);
    if (outcome == Attempt::kUp) {
      report(upWith(lastReply));
      return std::nullopt;
    }
    if (outcome == Attempt::kStopped) {
      return finish(LoopResult::kStopped, changeTo(DeviceState::kStopped));
    }
    if (!afterLoss && !options.waitForDevice) {
      StateChange failed = changeTo(DeviceState::kFailed, outcome == Attempt::kNotConfigured
                                                              ? "the device did not configure"
                                                              : "the device did not enable");
      failed.failureLog = lastFailureLog;
      return finish(LoopResult::kBringUpFailed, std::move(failed));
    }
  }
}

LoopResult DeviceLoop::Impl::run() {
  // Returns without a report to the observer, since nothing was brought up by this call.
  if (ran || stop) {
    stop = true;
    return LoopResult::kStopped;
  }
  ran = true;
  if (const auto ended = comeUp(Retrying::kFirstTime)) {
    return *ended;
  }
  for (;;) {
    std::string lossDetail;
    if (serve(lossDetail) == Served::kStop) {
      break;
    }
    report(changeTo(DeviceState::kLost, lossDetail));
    device.Disable(&device);
    if (const auto ended = comeUp(Retrying::kAfterLoss)) {
      return *ended;
    }
  }
  device.Disable(&device);
  return finish(LoopResult::kStopped, changeTo(DeviceState::kStopped));
}

DeviceLoop::DeviceLoop(DeviceLoopOptions options, DeviceObserver& observer)
    : impl_(std::make_unique<Impl>(std::move(options), observer)) {}

DeviceLoop::~DeviceLoop() = default;

LoopResult DeviceLoop::run() {
  return impl_->run();
}

void DeviceLoop::requestStop() noexcept {
  // The flag is set before the byte is written, so a loop woken by the pipe finds it set.
  impl_->stop = true;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = write(impl_->wakeWrite, &byte, 1);
}

bool DeviceLoop::stopRequested() const noexcept {
  return impl_->stop;
}

}  // namespace spcball::host
