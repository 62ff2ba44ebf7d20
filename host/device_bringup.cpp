// The device loop's bring-up: the driver's Configure and Enable steps, with their pauses reported
// as progress and cut short by a stop, the device's reply kept, and a failure that only repeats
// the one before kept out of the log.
#include <vector>

#include "host/device_loop_internal.h"
#include "host/handshake_reply.h"
#include "host/services.h"

namespace spcball::host {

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

int DeviceLoop::Impl::attemptBringUp(BringUpStep step) {
  ScopedLogCapture capture;
  HandshakeReplyRecorder replies(port);
  const int result = bringUp(step);
  if (result == 0) {
    lastReply = replies.replies().empty() ? std::vector<std::string>()
                                          : printableReplyLines(replies.replies().back());
  }
  const std::string said = capture.text();
  if (result == 0 || (said != lastFailureLog && !options.failureLogToObserver)) {
    capture.release();
  }
  lastFailureLog = result == 0 ? std::string() : said;
  return result;
}

DeviceLoop::Impl::Attempt DeviceLoop::Impl::enable(int attempt) {
  report(bringingUp(BringUpStep::kEnable, attempt));
  const int enabled = attemptBringUp(BringUpStep::kEnable);
  if (waitForStop(std::chrono::milliseconds(0))) {
    device.Disable(&device);
    return Attempt::kStopped;
  }
  if (enabled == 0) {
    return Attempt::kUp;
  }
  // A failed Enable may leave the port open; closing it makes the next attempt open the device
  // afresh, which is what finds a re-plugged adapter.
  device.Disable(&device);
  return Attempt::kNotEnabled;
}

}  // namespace spcball::host
