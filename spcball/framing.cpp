// Framing: the RawEvents method queues the bytes the host read, cuts complete packets (every
// byte up to and including a raw CR) out of the front of the queue, unescapes them and hands
// them on to decoding and posting.
#include <cstdint>
#include <cstring>

#include "spcball/internal.h"

namespace spcball {
namespace {

using protocol::kCr;
using protocol::kMaxPacketLength;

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
void discardBrokenRun(iqQueue* queue, std::uint32_t* broken) {
  const std::int32_t queued = iqQueueLen(queue);
  const std::int32_t crEnd = iqQueueFind(queue, kCr, queued);
  const std::int32_t dropped = crEnd != 0 ? crEnd : queued;
  iqQueueSkip(queue, dropped);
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

// The data byte that an escape stands for, given the byte after its "^": the four letters stand
// for the byte 0x40 below them, and "^" for itself. The device sends no other escape; any other
// byte stands for itself.
std::uint8_t escapedData(std::uint8_t letter) {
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

// Unescapes a raw packet into `pbuf` from position 0 and returns the length written. XON and
// XOFF on the line are flow control, not data, and are dropped; "^" and the byte after it stand
// for a data byte that cannot travel raw. The raw packet's last byte is its CR, so every "^" in
// it has a byte after it: a "^" just before the CR makes that CR an unknown escape, written all
// the same.
std::int32_t unescape(const std::uint8_t* raw, std::int32_t rawLength, PacketBuffer& pbuf) {
  std::int32_t length = 0;
  for (std::int32_t at = 0; at < rawLength; ++at) {
    const std::uint8_t byte = raw[at];
    if (byte == protocol::kEscape) {
      pbuf[length++] = escapedData(raw[++at]);
    } else if (byte != protocol::kXon && byte != protocol::kXoff) {
      pbuf[length++] = byte;
    }
  }
  return length;
}

void handOn(iqDevice* device, const PacketBuffer& pbuf, std::int32_t length,
            std::int32_t measuredLength) {
  auto* state = static_cast<SpcballPrivate*>(device->priv);
  if (state == nullptr) {
    SPCBALL_DEBUG("SPCBALL: RawEvents on an unconfigured device, packet dropped\n");
    return;
  }
  SpcballReading reading;
  if (spcballDecodePacket(*state, pbuf, length, measuredLength, reading)) {
    spcballPostReading(device, *state, reading, pbuf[0]);
  }
}

void frameQueuedPackets(iqDevice* device) {
  iqQueue* queue = device->pQueue;
  auto* state = static_cast<SpcballPrivate*>(device->priv);
  std::uint32_t* broken = state != nullptr ? &state->brokenRunLength : nullptr;
  PacketBuffer ibuf;
  PacketBuffer pbuf;
  for (;;) {
    if (broken != nullptr && *broken != 0 && iqQueueLen(queue) != 0) {
      discardBrokenRun(queue, broken);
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
      discardBrokenRun(queue, broken);
      continue;
    }
    if (iqQueuePop(queue, ibuf, qp) != qp) {
      SPCBALL_DEBUG("SPCBALL: RawEvents returning, iqQueuePop(pQueue, ibuf, qp) != qp\n");
      return;
    }
    const std::int32_t bl = unescape(ibuf, qp, pbuf);
    // Decoding reads fixed positions whatever a packet's length, so behind a short packet they
    // must read 0. Nothing reads further behind a packet: its measure stops at its CR at the
    // latest.
    if (bl < kDecodedSpan) {
      std::memset(pbuf + bl, 0, static_cast<std::size_t>(kDecodedSpan - bl));
    }
    const std::int32_t measuredLength = spcballPacketLength(pbuf);
    SPCBALL_DEBUG("SPCBALL: Processing packet: ql = %d, bl = %d packet length = %d\n",
                  static_cast<int>(ql), static_cast<int>(bl), static_cast<int>(measuredLength));
    handOn(device, pbuf, bl, measuredLength);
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
