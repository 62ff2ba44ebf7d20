/*
 * Drives the driver with one fuzz input, either as packets after a good configuration or as the
 * reply to the configuration itself. In the packet path the driver calls checkPostedEvent() for
 * each event it posts, which reaches the run through `current`; the queue is checked after each
 * call that broke nothing. Both bodies set the debug flag from the control byte and clear it again
 * when they finish.
 */
#include "fuzz/harnesses.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_host.h"
#include "fuzz/invariants.h"

namespace spcball::fuzzing {
namespace {

struct PacketPathRun {
  std::uint32_t filters = 0;
  std::string broken;
  SpcballEvent lastEvent{};
  bool posted = false;
};
// The callback receives just the device and the record, so the run it reports to is found here. It
// must be set before any bytes reach the driver.
PacketPathRun* current = nullptr;

std::int32_t checkPostedEvent(iqDevice* device, const void* record) {
  SpcballEvent event;
  std::memcpy(&event, record, sizeof event);
  // The first broken invariant is kept; later events still update `lastEvent` but cannot overwrite
  // the message.
  if (current->broken.empty()) {
    current->broken = invariants::checkEvent(event, current->filters);
  }
  if (current->broken.empty()) {
    current->broken = invariants::checkStateMatchesEvent(
        *static_cast<const SpcballPrivate*>(device->priv), event);
  }
  current->lastEvent = event;
  current->posted = true;
  return 0;
}

}  // namespace

std::string runPacketPath(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return {};
  }
  const std::uint8_t control = data[0];
  PacketPathRun run;
  run.filters = control & 7u;
  current = &run;
  ddxDebug = (control & 8u) != 0;
  const bool negativeSizes = (control & 16u) != 0;

  Device device;
  configureOrDie(device, run.filters, checkPostedEvent);
  std::size_t at = 1;
  while (at < size && run.broken.empty()) {
    std::size_t length = data[at++];
    std::int32_t callSize;
    if (length == 0xFE && negativeSizes) {
      callSize = -1;
      length = 0;
    } else {
      // The bytes FF 01 00 announce 256 bytes. With fewer than two bytes left the length stays 255
      // and is cut below to what remains.
      if (length == 0xFF && at + 2 <= size) {
        length = static_cast<std::size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
      }
      length = std::min(length, size - at);
      callSize = static_cast<std::int32_t>(length);
    }
    device.device.RawEvents(&device.device, nullptr, callSize, data + at);
    at += length;
    if (run.broken.empty()) {
      // A size of -1 counts as nonzero here, so just a call of size 0 skips the checks on leftover
      // bytes.
      run.broken = invariants::checkQueueAfterCall(device.queue, callSize != 0);
    }
  }
  if (run.broken.empty() && run.posted) {
    // Checked once more because bytes after the last event, such as an unfinished packet, must not
    // have altered the reported values.
    run.broken = invariants::checkStateMatchesEvent(
        *static_cast<const SpcballPrivate*>(device.device.priv), run.lastEvent);
  }
  // `run` is a local, so the pointer must not outlive this call.
  current = nullptr;
  ddxDebug = 0;
  return run.broken;
}

std::string runHandshake(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return {};
  }
  const std::uint8_t control = data[0];
  std::vector<std::uint8_t> reply(data + 1, data + size);
  testing::ScriptedRead replyRead{reply, std::nullopt};
  // `tested` follows what the driver is expected to judge, at most 1023 bytes of the reply, and is
  // adjusted below to match the count the port reports.
  std::string_view tested(reinterpret_cast<const char*>(reply.data()),
                          std::min<std::size_t>(reply.size(), 1023));
  std::string padded;
  switch (control & 3u) {
    case 0:
      break;
    case 1:
      // Negative for every size: an empty reply reports -1, one of 10 bytes -11. Nothing is then
      // left to test, so configuration must fail.
      replyRead.reportedCount = -1 - static_cast<std::int32_t>(reply.size());
      tested = {};
      break;
    case 2:
      // The port claims more than it was offered: only what fits is tested. Fill the buffer so
      // that what is tested is known.
      padded.assign(reply.begin(), reply.end());
      padded.resize(std::max<std::size_t>(padded.size(), 1023), 'x');
      replyRead.bytes.assign(padded.begin(), padded.end());
      // A 20-byte reply claims 5020 bytes, while the padding makes the first 1023 known.
      replyRead.reportedCount = 5000 + static_cast<std::int32_t>(reply.size());
      tested = std::string_view(padded).substr(0, 1023);
      break;
    default:
      // The port claims fewer bytes than it copied.
      if (!reply.empty()) {
        // The reply's first byte serves as data and as the claim: 10 on a 40-byte reply leaves the
        // first 10 bytes to test. The min keeps the claim within what was copied.
        const std::size_t claimed = std::min<std::size_t>(reply[0], tested.size());
        replyRead.reportedCount = static_cast<std::int32_t>(claimed);
        tested = tested.substr(0, claimed);
      }
      break;
  }
  ddxDebug = (control & 4u) != 0;
  Device device;
  scriptReads({testing::ScriptedRead{}, replyRead});
  setOptions(SPCBALL_TRANS_ENABLE | SPCBALL_ROT_ENABLE);
  const std::int32_t result = spcballConfig(&device.device, checkPostedEvent);
  ddxDebug = 0;
  const bool expected = invariants::replyIsFromSpaceball(tested);
  if ((result == 0) != expected) {
    return std::string("configuration ") + (result == 0 ? "accepted" : "refused") +
           " a reply that the test " + (expected ? "passes" : "fails");
  }
  if ((result == 0) != (device.device.priv != nullptr)) {
    return "state allocated on failure or missing on success";
  }
  // This holds for an accepted reply as well as for a refused one.
  if (device.port.fd != -1) {
    return "configuration left the port open";
  }
  return {};
}

}  // namespace spcball::fuzzing
