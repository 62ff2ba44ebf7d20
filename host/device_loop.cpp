#include "host/device_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "host/handshake_reply.h"
#include "host/interruptible_reads.h"
#include "host/serial_port.h"
#include "host/services.h"
#include "iq/iq_queue.h"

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

namespace {

extern "C" int32_t postEventToObserver(iqDevice* device, const void* event);

// What the event callback reaches through the device record's hostData.
struct EventTarget {
  DeviceObserver* observer = nullptr;
  std::chrono::steady_clock::time_point lastRead{};
};

constexpr std::size_t kReadSize = 1024;

}  // namespace

struct DeviceLoop::Impl {
  Impl(DeviceLoopOptions loopOptions, DeviceObserver& loopObserver)
      : options(std::move(loopOptions)),
        observer(loopObserver),
        settings("8N1," + std::to_string(options.rate)),
        queue(std::make_unique<iqQueue>()) {
    if (options.configure == nullptr) {
      throw std::invalid_argument("a device loop needs the driver's entry point");
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::system_error(errno, std::system_category(), "device loop wake-up pipe");
    }
    wakeRead = ends[0];
    wakeWrite = ends[1];
    iqQueueInit(queue.get());
    port.fd = -1;
    port.name = options.portPath.c_str();
    port.settings = settings.c_str();
    port.ops = &serialPortOps();
    device.name = options.deviceName.c_str();
    device.port = &port;
    device.pQueue = queue.get();
    device.hostData = &eventTarget;
  }

  ~Impl() {
    releaseDriverState();
    port.ops->PortClose(&port);
    close(wakeRead);
    close(wakeWrite);
  }

  enum class Served { kStop, kLost };
  enum class Enabled { kUp, kFailed, kStopped };

  LoopResult run();
  int bringUp(BringUpStep step);
  // bringUp with the step's log held back when it only repeats the failure before it.
  int attemptBringUp(BringUpStep step);
  // The Enable step of a bring-up: a device that did not come up, or that a stop interrupted, is
  // disabled again.
  Enabled enable(int attempt);
  Served serve(std::string& lossDetail);
  bool waitForStop(std::chrono::milliseconds timeout);
  // The loop's own wake-up pipe and the caller's stop descriptors.
  std::vector<int> allStopDescriptors() const {
    std::vector<int> descriptors{wakeRead};
    descriptors.insert(descriptors.end(), options.stopDescriptors.begin(),
                       options.stopDescriptors.end());
    return descriptors;
  }
  std::vector<pollfd> stopPollSet() const;
  bool anyStopReady(const std::vector<pollfd>& set, std::size_t from);
  void report(StateChange change) { observer.onStateChange(change); }
  LoopResult finish(LoopResult result, StateChange change);

  void releaseDriverState() {
    std::free(device.priv);
    device.priv = nullptr;
  }

  DeviceLoopOptions options;
  DeviceObserver& observer;
  std::string settings;
  std::unique_ptr<iqQueue> queue;
  iqPort port{};
  iqDevice device{};
  int wakeRead = -1;
  int wakeWrite = -1;
  std::atomic<bool> stop{false};
  bool ran = false;
  std::string lastFailureLog;          // what the last failed bring-up step wrote to the log
  std::vector<std::string> lastReply;  // the printable lines of the last successful reset
  EventTarget eventTarget{&observer};
};

namespace {

extern "C" int32_t postEventToObserver(iqDevice* device, const void* event) {
  if (device == nullptr || device->hostData == nullptr || event == nullptr) {
    return 0;
  }
  try {
    const auto& target = *static_cast<const EventTarget*>(device->hostData);
    std::uint16_t header[2];
    std::memcpy(header, event, sizeof header);
    if (header[0] != SPCBALL_EVENT_TYPE || header[1] != SPCBALL_EVENT_LENGTH) {
      ErrorF("host: ignoring an event of type %u and length %u\n", unsigned{header[0]},
             unsigned{header[1]});
      return 0;
    }
    SpcballEvent copy;
    std::memcpy(&copy, event, sizeof copy);
    target.observer->onEvent(copy, target.lastRead);
  } catch (const std::exception& failure) {
    ErrorF("host: an event was lost: %s\n", failure.what());
  } catch (...) {
    ErrorF("host: an event was lost\n");
  }
  return 0;
}

StateChange changeTo(DeviceState state, std::string detail = {}) {
  StateChange change;
  change.state = state;
  change.detail = std::move(detail);
  return change;
}

StateChange bringingUp(BringUpStep step, int attempt = 0) {
  StateChange change = changeTo(DeviceState::kBringingUp);
  change.step = step;
  change.attempt = attempt;
  return change;
}

StateChange upWith(std::vector<std::string> deviceSaid) {
  StateChange change = changeTo(DeviceState::kUp);
  change.deviceSaid = std::move(deviceSaid);
  return change;
}

StateChange reconnecting(int attempt, std::chrono::milliseconds retryIn) {
  StateChange change = changeTo(DeviceState::kReconnecting);
  change.attempt = attempt;
  change.retryIn = retryIn;
  return change;
}

std::string describeLoss(const ReadOutcome& outcome) {
  if (outcome.error == 0) {
    return "the line hung up";
  }
  return "reading the line failed: " + std::system_category().message(outcome.error);
}

}  // namespace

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

int DeviceLoop::Impl::bringUp(BringUpStep step) {
  const std::chrono::microseconds expected =
      step == BringUpStep::kConfigure ? options.configurePause : options.enablePause;
  std::chrono::microseconds paused{0};
  ScopedDelayHook hook([&](std::chrono::microseconds slept) {
    paused += slept;
    try {
      observer.onBringUpProgress(step, paused, expected);
    } catch (...) {
      // Progress is for show; a failure to draw it must not disturb the device.
    }
  });
  // A stop cuts the driver's pauses short: the step then ends soon, in success or failure, and
  // run() looks at the stop before it looks at the result.
  ScopedDelayInterruption interruption(allStopDescriptors());
  observer.onBringUpProgress(step, paused, expected);
  if (step == BringUpStep::kConfigure) {
    // A record configured before holds the state of that configuration; the driver would
    // replace it without releasing it.
    releaseDriverState();
    return options.configure(&device, postEventToObserver);
  }
  iqQueueInit(queue.get());
  return device.Enable(&device);
}

DeviceLoop::Impl::Served DeviceLoop::Impl::serve(std::string& lossDetail) {
  // The driver frames packets at their CRs, so the loop need not wake for the bytes before one: a
  // packet costs one wake-up and one read, however the line delivers its bytes. A terminal that
  // refuses is read as it comes, a wake-up per arrival, with the same result.
  enablePacketReads(port.fd);
  std::optional<InterruptibleReads> reads;
  try {
    reads.emplace(port.fd, allStopDescriptors(), stop);
  } catch (const std::system_error& failure) {
    lossDetail = std::string("cannot wait for the line: ") + failure.what();
    return Served::kLost;
  }
  std::array<std::uint8_t, kReadSize> buffer;
  while (!stop) {
    const ReadOutcome outcome = reads->read(buffer);
    if (outcome.status == ReadOutcome::Status::kGone) {
      lossDetail = describeLoss(outcome);
      return Served::kLost;
    }
    if (outcome.status == ReadOutcome::Status::kData) {
      eventTarget.lastRead = std::chrono::steady_clock::now();
      device.RawEvents(&device, this, static_cast<int32_t>(outcome.count), buffer.data());
    }
  }
  return Served::kStop;
}

LoopResult DeviceLoop::Impl::finish(LoopResult result, StateChange change) {
  port.ops->PortClose(&port);
  releaseDriverState();
  report(std::move(change));
  return result;
}

int DeviceLoop::Impl::attemptBringUp(BringUpStep step) {
  ScopedLogCapture capture;
  HandshakeReplyRecorder replies(port);
  const int result = bringUp(step);
  if (result == 0) {
    lastReply = replies.replies().empty() ? std::vector<std::string>()
                                          : printableReplyLines(replies.replies().back());
  }
  const std::string said = capture.text();
  if (result == 0 || said != lastFailureLog) {
    capture.release();
  }
  lastFailureLog = result == 0 ? std::string() : said;
  return result;
}

DeviceLoop::Impl::Enabled DeviceLoop::Impl::enable(int attempt) {
  report(bringingUp(BringUpStep::kEnable, attempt));
  const int enabled = attemptBringUp(BringUpStep::kEnable);
  if (waitForStop(std::chrono::milliseconds(0))) {
    device.Disable(&device);
    return Enabled::kStopped;
  }
  if (enabled == 0) {
    return Enabled::kUp;
  }
  // A failed Enable may leave the port open; closing it makes the next attempt open the device
  // afresh, which is what finds a re-plugged adapter.
  device.Disable(&device);
  return Enabled::kFailed;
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
