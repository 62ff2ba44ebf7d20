// What the parts of the device loop share: its state (DeviceLoop::Impl), which the loop's run,
// its bring-up and its reading of the line each work on, and the state changes it reports. Only
// the loop's own files include it.
#ifndef HOST_DEVICE_LOOP_INTERNAL_H_
#define HOST_DEVICE_LOOP_INTERNAL_H_

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "host/device_loop.h"
#include "host/serial_port.h"
#include "iq/iq.h"
#include "iq/iq_queue.h"

namespace spcball::host {

// Hands one event from the driver to the loop's observer; the driver's event callback.
extern "C" int32_t postEventToObserver(iqDevice* device, const void* event);

// What the event callback reaches through the device record's hostData.
struct EventTarget {
  DeviceObserver* observer = nullptr;
  std::chrono::steady_clock::time_point lastRead{};
};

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
  enum class Attempt { kUp, kNotConfigured, kNotEnabled, kStopped };
  enum class Retrying { kFirstTime, kAfterLoss };

  LoopResult run();
  // Brings the device up, and tries again after a growing pause while it does not come up (as
  // long as `retrying` and the options allow). Nothing once it is up; else how run() ends.
  std::optional<LoopResult> comeUp(Retrying retrying);
  // One attempt: the configuration while the device has none, then Enable.
  Attempt attemptOnce(int attempt);
  int bringUp(BringUpStep step);
  // bringUp with the step's log held back when it only repeats the failure before it.
  int attemptBringUp(BringUpStep step);
  // The Enable step of a bring-up: a device that did not come up, or that a stop interrupted, is
  // disabled again.
  Attempt enable(int attempt);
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
  bool configured = false;
  std::string lastFailureLog;          // what the last failed bring-up step wrote to the log
  std::vector<std::string> lastReply;  // the printable lines of the last successful reset
  EventTarget eventTarget{&observer};
};

inline StateChange changeTo(DeviceState state, std::string detail = {}) {
  StateChange change;
  change.state = state;
  change.detail = std::move(detail);
  return change;
}

inline StateChange bringingUp(BringUpStep step, int attempt = 0) {
  StateChange change = changeTo(DeviceState::kBringingUp);
  change.step = step;
  change.attempt = attempt;
  return change;
}

inline StateChange upWith(std::vector<std::string> deviceSaid) {
  StateChange change = changeTo(DeviceState::kUp);
  change.deviceSaid = std::move(deviceSaid);
  return change;
}

inline StateChange reconnecting(int attempt, std::chrono::milliseconds retryIn) {
  StateChange change = changeTo(DeviceState::kReconnecting);
  change.attempt = attempt;
  change.retryIn = retryIn;
  return change;
}

}  // namespace spcball::host

#endif  // HOST_DEVICE_LOOP_INTERNAL_H_
