// The device loop's reading of the line while the device is up: every run of bytes handed to
// the driver as it arrives, the driver's events passed to the observer with the time of their
// read, and what ended the line when it went.
#include <poll.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "host/device_loop_internal.h"
#include "host/services.h"

namespace spcball::host {
namespace {

// How many reads one wake-up of poll may take before the loop looks at its stop requests again;
// a device that talks without pause must not keep a stop waiting.
constexpr int kReadsPerWakeUp = 64;
// Less than the shortest packet (a CR alone) takes at the fastest rate the port offers.
constexpr std::chrono::microseconds kPacketsFallenBehind{40};
constexpr std::size_t kReadSize = 1024;

std::string describeLoss(const ReadOutcome& outcome) {
  if (outcome.error == 0) {
    return "the line hung up";
  }
  return "reading the line failed: " + std::system_category().message(outcome.error);
}

}  // namespace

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

DeviceLoop::Impl::Served DeviceLoop::Impl::serve(std::string& lossDetail) {
  // The driver frames packets at their CRs, so the loop need not wake for the bytes before one: a
  // packet costs one wake-up, however the line delivers its bytes. A terminal that refuses is
  // read as it comes, a wake-up per arrival, with the same result.
  enablePacketReads(port.fd);
  std::vector<pollfd> set = stopPollSet();
  set.insert(set.begin(), pollfd{port.fd, POLLIN, 0});
  std::array<std::uint8_t, kReadSize> buffer;
  for (;;) {
    if (stop) {
      return Served::kStop;
    }
    set[0].fd = port.fd;
    if (poll(set.data(), set.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      lossDetail = "waiting for the line failed: " + std::system_category().message(errno);
      return Served::kLost;
    }
    if (anyStopReady(set, 1)) {
      return Served::kStop;
    }
    const short events = set[0].revents;
    if ((events & POLLNVAL) != 0) {
      lossDetail = "the port was closed under the loop";
      return Served::kLost;
    }
    if ((events & (POLLIN | POLLHUP | POLLERR)) == 0) {
      continue;
    }
    bool drained = false;
    for (int reads = 0; reads < kReadsPerWakeUp && !stop; ++reads) {
      const ReadOutcome outcome = readAvailable(port.fd, buffer);
      if (outcome.status == ReadOutcome::Status::kGone) {
        lossDetail = describeLoss(outcome);
        return Served::kLost;
      }
      if (outcome.status == ReadOutcome::Status::kNothing) {
        drained = true;
        break;
      }
      const auto readAt = std::chrono::steady_clock::now();
      // Packets closer together than a line carries them were waiting for the loop: it has
      // fallen behind, and reads on until the terminal is empty. The events' own time serves.
      const bool behind = readAt - eventTarget.lastRead < kPacketsFallenBehind;
      eventTarget.lastRead = readAt;
      device.RawEvents(&device, this, static_cast<int32_t>(outcome.count), buffer.data());
      // A read that did not fill the buffer took what there was, or a packet: back to poll,
      // saving a read that would find nothing, unless more packets are known to wait. A line
      // that reported trouble is drained first, then judged.
      if (outcome.count < buffer.size() && !behind && (events & (POLLHUP | POLLERR)) == 0) {
        break;
      }
    }
    if (drained && (events & (POLLHUP | POLLERR)) != 0) {
      lossDetail = (events & POLLERR) != 0 ? "the line reported an error" : "the line hung up";
      return Served::kLost;
    }
  }
}

}  // namespace spcball::host
