// The device loop's reading of the line while the device is up: every run of bytes handed to
// the driver as it arrives, the driver's events passed to the observer with the time of their
// read, and what ended the line when it went.
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>

#include "host/device_loop_internal.h"
#include "host/interruptible_reads.h"
#include "host/services.h"

namespace spcball::host {
namespace {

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

}  // namespace spcball::host
