// Framing: the RawEvents method queues the bytes the host read, cuts complete packets (every
// byte up to and including a raw CR) out of the front of the queue, unescapes them and hands
// them on to decoding and posting.
#include <algorithm>
#include <cstring>

#include "spcball/internal.h"

namespace spcball {
namespace {

using protocol::kCr;
using protocol::kMaxPacketLength;

// The first look for a packet's CR covers this many queued bytes, and each further look twice as
// many, so that finding a packet costs about its own length whatever the depth of the queue.
constexpr std::int32_t kFirstLook = 32;

// Looks at the first `limit` queued bytes for a CR, copying them into `ibuf` as it goes. Returns
// the raw packet's length, CR included, or 0 when none of them is a CR.
std::int32_t findPacketEnd(const iqQueue* queue, PacketBuffer& ibuf, std::int32_t limit) {
  std::int32_t searched = 0;
  std::int32_t window = std::min(limit, kFirstLook);
  for (;;) {
    iqQueuePeek(queue, ibuf, window);
    const void* cr = std::memchr(ibuf + searched, kCr, static_cast<std::size_t>(window - searched));
    if (cr != nullptr) {
      return static_cast<std::int32_t>(static_cast<const std::uint8_t*>(cr) - ibuf) + 1;
    }
    if (window == limit) {
      return 0;
    }
    searched = window;
    window = std::min(limit, window * 2);
  }
}

// A run this long without a CR can never become a packet: the device lost the CR or the line
// carried noise. Drops the queued bytes up to and including the next CR (all of them when the
// queue holds none), so framing resumes with the packet that follows.
void discardOverlongRun(iqQueue* queue, PacketBuffer& scratch) {
  std::int32_t discarded = 0;
  for (;;) {
    const std::int32_t looked = iqQueuePeek(queue, scratch, kMaxPacketLength);
    if (looked == 0) {
      break;
    }
    const void* cr = std::memchr(scratch, kCr, static_cast<std::size_t>(looked));
    const std::int32_t take =
        cr == nullptr
            ? looked
            : static_cast<std::int32_t>(static_cast<const std::uint8_t*>(cr) - scratch) + 1;
    iqQueuePop(queue, scratch, take);
    discarded += take;
    if (cr != nullptr) {
      break;
    }
  }
  SPCBALL_DEBUG("SPCBALL: Discarded %d queued bytes: no CR in the first %d\n",
                static_cast<int>(discarded), kMaxPacketLength);
}

enum class EscapeState { kPlain, kEscaped };

// Unescapes a raw packet into `pbuf` from position 0 and returns the length written. XON and
// XOFF on the line are flow control, not data, and are dropped; the escapes stand for the data
// bytes that cannot travel raw.
std::int32_t unescapePacket(const std::uint8_t* raw, std::int32_t rawLength, PacketBuffer& pbuf) {
  std::int32_t length = 0;
  EscapeState state = EscapeState::kPlain;
  for (std::int32_t i = 0; i < rawLength; ++i) {
    const std::uint8_t byte = raw[i];
    switch (state) {
      case EscapeState::kPlain:
        if (byte == protocol::kXon || byte == protocol::kXoff) {
          break;
        }
        if (byte == protocol::kEscape) {
          state = EscapeState::kEscaped;
          break;
        }
        pbuf[length++] = byte;
        break;
      case EscapeState::kEscaped:
        switch (byte) {
          case protocol::kEscapedLf:
            pbuf[length++] = protocol::kLf;
            break;
          case protocol::kEscapedCr:
            pbuf[length++] = protocol::kCr;
            break;
          case protocol::kEscapedXon:
            pbuf[length++] = protocol::kXon;
            break;
          case protocol::kEscapedXoff:
            pbuf[length++] = protocol::kXoff;
            break;
          case protocol::kEscape:
            pbuf[length++] = protocol::kEscape;
            break;
          default:
            SPCBALL_DEBUG("SPCBALL: Unknown escape character: %02x\n", static_cast<unsigned>(byte));
            pbuf[length++] = byte;
            break;
        }
        state = EscapeState::kPlain;
        break;
    }
  }
  return length;
}

void handOn(iqDevice* device, const PacketBuffer& pbuf) {
  auto* state = static_cast<SpcballPrivate*>(device->priv);
  if (state == nullptr) {
    SPCBALL_DEBUG("SPCBALL: RawEvents on an unconfigured device, packet dropped\n");
    return;
  }
  SpcballReading reading;
  if (spcballDecodePacket(*state, pbuf, reading)) {
    spcballPostReading(device, *state, reading, pbuf[0]);
  }
}

void frameQueuedPackets(iqDevice* device) {
  iqQueue* queue = device->pQueue;
  PacketBuffer ibuf;
  PacketBuffer pbuf;
  for (;;) {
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
    const std::int32_t qp = findPacketEnd(queue, ibuf, ql);
    if (qp == 0) {
      if (ql < kMaxPacketLength) {
        SPCBALL_DEBUG("SPCBALL: RawEvents returning, qp == 0 (no CR's)\n");
        return;
      }
      discardOverlongRun(queue, ibuf);
      continue;
    }
    if (iqQueuePop(queue, ibuf, qp) != qp) {
      SPCBALL_DEBUG("SPCBALL: RawEvents returning, iqQueuePop(pQueue, ibuf, qp) != qp\n");
      return;
    }
    const std::int32_t bl = unescapePacket(ibuf, qp, pbuf);
    // Decoding reads fixed positions whatever the packet's length: behind a short packet they
    // must read 0. The measure below stops at the packet's own CR, so nothing further is read.
    if (bl < kDecodedSpan) {
      std::memset(pbuf + bl, 0, static_cast<std::size_t>(kDecodedSpan - bl));
    }
    SPCBALL_DEBUG("SPCBALL: Processing packet: ql = %d, bl = %d packet length = %d\n",
                  static_cast<int>(ql), static_cast<int>(bl),
                  static_cast<int>(spcballPacketLength(pbuf)));
    handOn(device, pbuf);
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
  iqQueue* queue = device->pQueue;
  if (queue != nullptr) {
    for (int32_t i = 0; i < size; ++i) {
      if (iqQueuePush(queue, bytes[i]) == 0) {
        break;
      }
    }
  }
  SPCBALL_DEBUG("SPCBALL ***************  RawEvents call with size = %d\n", static_cast<int>(size));
  spcball::frameQueuedPackets(device);
  return 0;
}
