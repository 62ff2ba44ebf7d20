// Framing: the RawEvents method queues the bytes the host read, cuts complete packets (every
// byte up to and including a raw CR) out of the front of the queue, unescapes them and hands
// them on to decoding and posting.
#include <algorithm>
#include <array>
#include <cstring>

#include "spcball/internal.h"

namespace spcball {
namespace {

using protocol::kCr;
using protocol::kMaxPacketLength;

// Drops the `count` oldest queued bytes.
void dropQueued(iqQueue* queue, std::int32_t count, PacketBuffer& scratch) {
  for (std::int32_t left = count; left > 0;) {
    const std::int32_t chunk = std::min(left, kMaxPacketLength);
    iqQueuePop(queue, scratch, chunk);
    left -= chunk;
  }
}

void reportDiscarded(std::uint32_t count) {
  SPCBALL_DEBUG("SPCBALL: Discarded %d queued bytes: no CR in the first %d\n",
                static_cast<int>(count), kMaxPacketLength);
}

// Adds `count` to a broken run's length, which stays within what the message can show.
std::uint32_t lengthened(std::uint32_t length, std::int32_t count) {
  constexpr std::uint32_t kLongest = 0x7fffffff;
  const auto added = static_cast<std::uint32_t>(count);
  return length > kLongest - added ? kLongest : length + added;
}

// A run this long without a CR can never become a packet: the device lost the CR or the line
// carried noise. Every byte up to and including the next CR belongs to that broken run and is
// dropped, so framing resumes with the packet that follows; when the queue holds no CR yet, the
// device's state remembers the run, and the bytes of later calls are dropped up to their first
// CR. `broken` is that state, or null for a device without one, whose run then ends with what is
// queued. One message, with the run's whole length, once its CR has come.
void discardBrokenRun(iqQueue* queue, std::uint32_t* broken, PacketBuffer& scratch) {
  const std::int32_t queued = iqQueueLen(queue);
  const std::int32_t crEnd = iqQueueFind(queue, kCr, queued);
  const std::int32_t dropped = crEnd != 0 ? crEnd : queued;
  dropQueued(queue, dropped, scratch);
  if (broken == nullptr) {
    reportDiscarded(static_cast<std::uint32_t>(dropped));
    return;
  }
  *broken = lengthened(*broken, dropped);
  if (crEnd != 0) {
    reportDiscarded(*broken);
    *broken = 0;
  }
}

// The bytes that do not stand for themselves on the line: flow control and the escape.
constexpr std::array<bool, 256> kControlBytes = [] {
  std::array<bool, 256> control{};
  control[protocol::kXon] = true;
  control[protocol::kXoff] = true;
  control[protocol::kEscape] = true;
  return control;
}();

// The data byte an escape stands for.
std::uint8_t unescaped(std::uint8_t letter) {
  switch (letter) {
    case protocol::kEscapedLf:
      return protocol::kLf;
    case protocol::kEscapedCr:
      return protocol::kCr;
    case protocol::kEscapedXon:
      return protocol::kXon;
    case protocol::kEscapedXoff:
      return protocol::kXoff;
    case protocol::kEscape:
      return protocol::kEscape;
    default:
      SPCBALL_DEBUG("SPCBALL: Unknown escape character: %02x\n", static_cast<unsigned>(letter));
      return letter;
  }
}

struct UnescapedPacket {
  std::int32_t length;          // bytes in the packet buffer, its CR included
  std::int32_t measuredLength;  // spcballPacketLength of the packet buffer
};

// Unescapes the raw packet at the start of `packet` in place.
// XON and XOFF on the line are flow control, not data, and are dropped; the escapes stand for
// the data bytes that cannot travel raw. A raw packet ends with its CR, so every "^" in it has a
// byte after it. Most packets need no change, and are only looked at.
UnescapedPacket unescapeInPlace(PacketBuffer& packet, std::int32_t rawLength) {
  // Compares rather than looks up, so that the compiler can test many bytes at a time.
  std::uint8_t controlBytes = 0;
  for (std::int32_t i = 0; i < rawLength; ++i) {
    const std::uint8_t byte = packet[i];
    controlBytes |= static_cast<std::uint8_t>((byte == protocol::kXon) | (byte == protocol::kXoff) |
                                              (byte == protocol::kEscape));
  }
  if (controlBytes == 0) {
    // Only an escape can put a 0x0D before the packet's own CR.
    return {rawLength, rawLength < kMaxPacketLength ? rawLength : 0};
  }
  std::int32_t length = 0;
  for (std::int32_t i = 0; i < rawLength; ++i) {
    const std::uint8_t byte = packet[i];
    if (!kControlBytes[byte]) {
      packet[length++] = byte;
    } else if (byte == protocol::kEscape) {
      packet[length++] = unescaped(packet[++i]);
    }
  }
  return {length, spcballPacketLength(packet)};
}

void handOn(iqDevice* device, const PacketBuffer& pbuf, std::int32_t measuredLength) {
  auto* state = static_cast<SpcballPrivate*>(device->priv);
  if (state == nullptr) {
    SPCBALL_DEBUG("SPCBALL: RawEvents on an unconfigured device, packet dropped\n");
    return;
  }
  SpcballReading reading;
  if (spcballDecodePacket(*state, pbuf, measuredLength, reading)) {
    spcballPostReading(device, *state, reading, pbuf[0]);
  }
}

void frameQueuedPackets(iqDevice* device) {
  iqQueue* queue = device->pQueue;
  // The raw packet is popped into the packet buffer and unescaped where it lies.
  PacketBuffer pbuf;
  auto* state = static_cast<SpcballPrivate*>(device->priv);
  std::uint32_t* broken = state != nullptr ? &state->brokenRunLength : nullptr;
  for (;;) {
    if (broken != nullptr && *broken != 0 && iqQueueLen(queue) != 0) {
      discardBrokenRun(queue, broken, pbuf);
      continue;
    }
    std::int32_t ql = iqQueueLen(queue);
    if (ql == 0) {
      SPCBALL_DEBUG("SPCBALL: RawEvents returning, iqQueueLen(pQueue) == 0\n");
      return;
    }
    if (ql > kMaxPacketLength) {
      SPCBALL_DEBUG("SPCBALL: Que length(%d) exceeds internal buffer(%d).\n", static_cast<int>(ql),
                    kMaxPacketLength);
      ql = kMaxPacketLength;
    }
    const std::int32_t qp = iqQueueFind(queue, kCr, ql);
    if (qp == 0) {
      if (ql < kMaxPacketLength) {
        SPCBALL_DEBUG("SPCBALL: RawEvents returning, qp == 0 (no CR's)\n");
        return;
      }
      discardBrokenRun(queue, broken, pbuf);
      continue;
    }
    if (iqQueuePop(queue, pbuf, qp) != qp) {
      SPCBALL_DEBUG("SPCBALL: RawEvents returning, iqQueuePop(pQueue, ibuf, qp) != qp\n");
      return;
    }
    const UnescapedPacket packet = unescapeInPlace(pbuf, qp);
    const std::int32_t bl = packet.length;
    // Decoding reads fixed positions whatever the packet's length: behind a short packet they
    // must read 0. The measure below stops at the packet's own CR, so nothing further is read.
    if (bl < kDecodedSpan) {
      std::memset(pbuf + bl, 0, static_cast<std::size_t>(kDecodedSpan - bl));
    }
    SPCBALL_DEBUG("SPCBALL: Processing packet: ql = %d, bl = %d packet length = %d\n",
                  static_cast<int>(ql), static_cast<int>(bl),
                  static_cast<int>(packet.measuredLength));
    handOn(device, pbuf, packet.measuredLength);
  }
}

}  // namespace

std::int32_t spcballPacketLength(const PacketBuffer& buffer) {
  const void* cr = std::memchr(buffer, kCr, sizeof buffer);
  if (cr == nullptr) {
    return 0;
  }
  const std::int32_t end =
      static_cast<std::int32_t>(static_cast<const std::uint8_t*>(cr) - buffer) + 1;
  return end < kMaxPacketLength ? end : 0;
}

}  // namespace spcball

extern "C" int32_t spcballProcessRawEvents(iqDevice* device, void* /*hostContext*/, int32_t size,
                                           const uint8_t* bytes) {
  if (size == 0) {
    return 0;
  }
  // What does not fit in the queue is dropped: the rest of the run from the first byte that
  // finds it full.
  iqQueuePushBytes(device->pQueue, bytes, size);
  SPCBALL_DEBUG("SPCBALL ***************  RawEvents call with size = %d\n", static_cast<int>(size));
  spcball::frameQueuedPackets(device);
  return 0;
}
