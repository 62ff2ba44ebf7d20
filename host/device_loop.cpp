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

LoopResult DeviceLoop::Impl::finish(LoopResult result, StateChange change) {
  port.ops->PortClose(&port);
  releaseDriverState();
  report(std::move(change));
  return result;
}

LoopResult DeviceLoop::Impl::run() {
  if (ran || stop) {
    stop = true;
    return LoopResult::kStopped;
  }
  ran = true;
  bool configured = false;
  std::chrono::milliseconds delay = options.firstRetryDelay;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      report(reconnecting(attempt, delay));
      if (waitForStop(delay)) {
        return finish(LoopResult::kStopped, changeTo(DeviceState::kStopped));
      }
      delay = std::min(delay * 2, options.longestRetryDelay);
    }
    if (!configured) {
      report(bringingUp(BringUpStep::kConfigure, attempt));
      const int configuration = attemptBringUp(BringUpStep::kConfigure);
      if (waitForStop(std::chrono::milliseconds(0))) {
        return finish(LoopResult::kStopped, changeTo(DeviceState::kStopped));
      }
      if (configuration != 0) {
        // A configuration that failed may leave the port open on a device that has gone.
        port.ops->PortClose(&port);
        if (!options.waitForDevice) {
          return finish(LoopResult::kBringUpFailed,
                        changeTo(DeviceState::kFailed, "the device did not configure"));
        }
        continue;
      }
      configured = true;
    }
    const Enabled enabled = enable(attempt);
    if (enabled == Enabled::kStopped) {
      return finish(LoopResult::kStopped, changeTo(DeviceState::kStopped));
    }
    if (enabled == Enabled::kUp) {
      break;
    }
    if (!options.waitForDevice) {
      return finish(LoopResult::kBringUpFailed,
                    changeTo(DeviceState::kFailed, "the device did not enable"));
    }
  }
  report(upWith(lastReply));
  for (;;) {
    std::string lossDetail;
    if (serve(lossDetail) == Served::kStop) {
      break;
    }
    report(changeTo(DeviceState::kLost, lossDetail));
    device.Disable(&device);
    delay = options.firstRetryDelay;
    for (int attempt = 1;; ++attempt) {
      if (options.reconnectAttempts > 0 && attempt > options.reconnectAttempts) {
        return finish(LoopResult::kGaveUp,
                      changeTo(DeviceState::kFailed, "the device did not come back after " +
                                                         std::to_string(options.reconnectAttempts) +
                                                         " attempts"));
      }
      report(reconnecting(attempt, delay));
      if (waitForStop(delay)) {
        return finish(LoopResult::kStopped, changeTo(DeviceState::kStopped));
      }
      const Enabled enabled = enable(attempt);
      if (enabled == Enabled::kStopped) {
        return finish(LoopResult::kStopped, changeTo(DeviceState::kStopped));
      }
      if (enabled == Enabled::kUp) {
        break;
      }
      delay = std::min(delay * 2, options.longestRetryDelay);
    }
    report(upWith(lastReply));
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
  impl_->stop = true;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = write(impl_->wakeWrite, &byte, 1);
}

bool DeviceLoop::stopRequested() const noexcept {
  return impl_->stop;
}

}  // namespace spcball::host
