// Framing: the RawEvents method queues the bytes the host read, cuts complete packets (every
// byte up to and including a raw CR) out of the front of the queue, unescapes them and hands
// them on to decoding and posting.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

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

// The bytes that do not stand for themselves on the line are found a word at a time: most
// packets hold none of them and are only looked at, and in the others the runs between them are
// copied whole.
using Word = std::uint64_t;
constexpr int kWordBytes = sizeof(Word);

constexpr Word repeated(std::uint8_t byte) {
  return Word{0x0101010101010101} * byte;
}

constexpr Word kLow7Bits = repeated(0x7F);

// The high bit of every byte of `word` that is zero, and no other bit: the low seven bits of a
// byte carry into its high bit unless they are all clear, and nothing carries between bytes.
constexpr Word zeroBytes(Word word) {
  return ~(((word & kLow7Bits) + kLow7Bits) | word | kLow7Bits);
}

// XON and XOFF differ in one bit only, so one comparison finds both.
constexpr std::uint8_t kFlowControlBit = protocol::kXon ^ protocol::kXoff;
static_assert((protocol::kXon | kFlowControlBit) == protocol::kXoff);

// The high bit of every byte of `word` that is XON, XOFF or "^".
constexpr Word controlBytes(Word word) {
  return zeroBytes(word ^ repeated(protocol::kEscape)) |
         zeroBytes((word | repeated(kFlowControlBit)) ^ repeated(protocol::kXoff));
}

constexpr bool isControlByte(std::uint8_t byte) {
  return byte == protocol::kEscape || (byte | kFlowControlBit) == protocol::kXoff;
}

Word loadWord(const std::uint8_t* bytes) {
  Word word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// The index, in memory order, of the first byte marked in `marks` (a result of controlBytes).
int firstMarkedByte(Word marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::countr_zero(marks) / 8;
  } else {
    return std::countl_zero(marks) / 8;
  }
}

// Clears the marks of the first `count` bytes in memory order, 0 < count < kWordBytes.
Word withoutFirstBytes(Word marks, int count) {
  if constexpr (std::endian::native == std::endian::little) {
    return marks & (~Word{0} << (8 * count));
  } else {
    return marks & (~Word{0} >> (8 * count));
  }
}

// The position of the first control byte among positions `from` to `end` - 1 of `bytes`, or
// `end` when there is none. Reads no byte outside them but those before `from`.
std::int32_t findControlByte(const std::uint8_t* bytes, std::int32_t from, std::int32_t end) {
  for (; from + kWordBytes <= end; from += kWordBytes) {
    if (const Word marks = controlBytes(loadWord(bytes + from)); marks != 0) {
      return from + firstMarkedByte(marks);
    }
  }
  if (from == end) {
    return end;
  }
  if (end >= kWordBytes) {
    // The last word ends with the run; the bytes before `from` in it were looked at already.
    const std::int32_t start = end - kWordBytes;
    const Word marks = withoutFirstBytes(controlBytes(loadWord(bytes + start)), from - start);
    return marks != 0 ? start + firstMarkedByte(marks) : end;
  }
  for (; from < end && !isControlByte(bytes[from]); ++from) {
  }
  return from;
}

// One bit for each byte marked in `marks` (a result of controlBytes), bit i for the
// word's byte i in memory order. The multiplication gathers the bytes' high bits into the top byte:
// no two of its partial products meet, so nothing carries.
std::uint64_t markedByteBits(Word marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return ((marks >> 7) * Word{0x0102040810204080}) >> 56;
  } else {
    return ((marks >> 7) * Word{0x8040201008040201}) >> 56;
  }
}

// The positions that controlBits covers: as many as its bits.
constexpr std::int32_t kControlBitsSpan = 64;

// Where the first packet among `length` bytes ends, and where its control bytes stand.
struct PacketScan {
  std::int32_t crEnd;         // position of the first CR plus one; 0 when there is none
  std::int32_t firstControl;  // position of the first control byte before that CR, else crEnd
  // Bit i set: the byte at position i, before the CR, is a control byte; for the first
  // kControlBitsSpan positions.
  std::uint64_t controlBits;
};

PacketScan endingAt(const std::uint8_t* bytes, std::int32_t cr, std::uint64_t controlBits) {
  if (cr < kControlBitsSpan) {
    controlBits &= (std::uint64_t{1} << cr) - 1;
  }
  const std::int32_t crEnd = cr + 1;
  if (controlBits != 0) {
    return {crEnd, std::countr_zero(controlBits), controlBits};
  }
  return {crEnd, cr > kControlBitsSpan ? findControlByte(bytes, kControlBitsSpan, crEnd) : crEnd,
          0};
}

#if defined(__SSE2__)
constexpr std::int32_t kVectorBytes = 16;

// Bit i set for byte i of the sixteen at `bytes`: where the CRs are, and where the control bytes.
struct VectorMarks {
  std::uint32_t crs;
  std::uint32_t controls;
};

VectorMarks markVector(const std::uint8_t* bytes) {
  const __m128i vector = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i crs = _mm_cmpeq_epi8(vector, _mm_set1_epi8(kCr));
  const __m128i escapes = _mm_cmpeq_epi8(vector, _mm_set1_epi8(protocol::kEscape));
  const __m128i flowControl = _mm_cmpeq_epi8(_mm_or_si128(vector, _mm_set1_epi8(kFlowControlBit)),
                                             _mm_set1_epi8(protocol::kXoff));
  return {static_cast<std::uint32_t>(_mm_movemask_epi8(crs)),
          static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(escapes, flowControl)))};
}
#endif

// One pass over the bytes: each piece is tested for CRs and for control bytes at once, and where
// the control bytes stand is only noted, so that the pass takes no turn on what the data holds
// before the packet's end. Sixteen bytes at a time where the processor compares that many at
// once, a word at a time for the rest.
PacketScan scanForPacket(const std::uint8_t* bytes, std::int32_t length) {
  std::uint64_t controlBits = 0;
  std::int32_t at = 0;
#if defined(__SSE2__)
  for (; at + kVectorBytes <= length; at += kVectorBytes) {
    const VectorMarks marks = markVector(bytes + at);
    if (at < kControlBitsSpan) {
      controlBits |= std::uint64_t{marks.controls} << at;
    }
    if (marks.crs != 0) {
      return endingAt(bytes, at + std::countr_zero(marks.crs), controlBits);
    }
  }
#endif
  for (; at + kWordBytes <= length; at += kWordBytes) {
    const Word word = loadWord(bytes + at);
    if (at < kControlBitsSpan) {
      controlBits |= markedByteBits(controlBytes(word)) << at;
    }
    if (const Word crs = zeroBytes(word ^ repeated(kCr)); crs != 0) {
      return endingAt(bytes, at + firstMarkedByte(crs), controlBits);
    }
  }
  for (; at < length; ++at) {
    if (bytes[at] == kCr) {
      return endingAt(bytes, at, controlBits);
    }
    if (at < kControlBitsSpan && isControlByte(bytes[at])) {
      controlBits |= std::uint64_t{1} << at;
    }
  }
  return {0, 0, 0};
}

std::int32_t measured(std::int32_t crEnd) {
  return crEnd < kMaxPacketLength ? crEnd : 0;
}

// Decoding reads fixed positions whatever the packet's length: behind a short packet they must
// read 0. The measure stops at the packet's own CR, so nothing further is read.
const std::uint8_t* padded(PacketBuffer& packet, std::int32_t length) {
  if (length < kDecodedSpan) {
    std::fill_n(packet + length, kDecodedSpan, std::uint8_t{0});
  }
  return packet;
}

struct UnescapedPacket {
  const std::uint8_t* bytes;    // the packet, kDecodedSpan bytes at least
  std::int32_t length;          // bytes in the packet, its CR included
  std::int32_t measuredLength;  // spcballPacketLength of the packet
};

// What the byte after a "^" stands for, and which such bytes the device sends: the four letters
// stand for the byte 0x40 below them, and "^" for itself. Any other byte stands for itself.
struct EscapeTable {
  std::array<std::uint8_t, 256> data{};
  std::array<bool, 256> known{};
};

constexpr EscapeTable kEscapes = [] {
  EscapeTable table;
  for (int byte = 0; byte < 256; ++byte) {
    table.data[byte] = static_cast<std::uint8_t>(byte);
  }
  const std::pair<std::uint8_t, std::uint8_t> escapes[] = {
      {protocol::kEscapedLf, protocol::kLf},
      {protocol::kEscapedCr, protocol::kCr},
      {protocol::kEscapedXon, protocol::kXon},
      {protocol::kEscapedXoff, protocol::kXoff},
      {protocol::kEscape, protocol::kEscape}};
  for (const auto& [letter, data] : escapes) {
    table.data[letter] = data;
    table.known[letter] = true;
  }
  return table;
}();

// Unescapes the raw packet `raw` of `rawLength` bytes, whose first control byte stands at
// `firstControl`, into `pbuf`. XON and XOFF on the line are flow control, not data, and are
// dropped; the escapes stand for the data bytes that cannot travel raw. A raw packet ends with
// its CR, so every "^" in it has a byte after it, and a raw CR stands nowhere else: before the
// packet's own CR, only an escape can write a 0x0D.
//
// The bytes before the first control byte are copied as they are; from there on every byte is
// taken through the unescaping table without a branch, writing its candidate and moving on
// only when it is data, as a packet's escapes fall where its data put them.
UnescapedPacket unescapeInto(PacketBuffer& pbuf, const std::uint8_t* raw, std::int32_t rawLength,
                             std::int32_t firstControl) {
  std::memcpy(pbuf, raw, static_cast<std::size_t>(firstControl));
  std::int32_t length = firstControl;
  std::int32_t crEnd = 0;
  bool escaped = false;
  for (std::int32_t at = firstControl; at < rawLength; ++at) {
    const std::uint8_t byte = raw[at];
    if (escaped && !kEscapes.known[byte]) {
      SPCBALL_DEBUG("SPCBALL: Unknown escape character: %02x\n", static_cast<unsigned>(byte));
    }
    const std::uint8_t data = escaped ? kEscapes.data[byte] : byte;
    pbuf[length] = data;
    const bool written = escaped || !isControlByte(byte);
    crEnd = (escaped && data == kCr && crEnd == 0) ? length + 1 : crEnd;
    length += written ? 1 : 0;
    escaped = !escaped && byte == protocol::kEscape;
  }
  return {padded(pbuf, length), length, measured(crEnd != 0 ? crEnd : length)};
}

void handOn(iqDevice* device, const UnescapedPacket& packet) {
  auto* state = static_cast<SpcballPrivate*>(device->priv);
  if (state == nullptr) {
    SPCBALL_DEBUG("SPCBALL: RawEvents on an unconfigured device, packet dropped\n");
    return;
  }
  SpcballReading reading;
  if (spcballDecodePacket(*state, packet.bytes, packet.length, packet.measuredLength, reading)) {
    spcballPostReading(device, *state, reading, packet.bytes[0]);
  }
}

// The packets the device sends are short, and every control byte in them is an escape the device
// uses or flow control. Decoding reads only a packet's first kDecodedSpan bytes, so of such a
// packet only those are unescaped, all at once in a vector, and stored with one store: decoding
// reads what one store wrote, not a packet pieced together from overlapping stores. Each control
// byte, taken from the scan's bits, takes one byte out, and an escape puts the data it stands
// for in that byte's place; the lanes past the packet's end are cleared for decoding, so a plain
// packet shorter than decoding's fixed positions is taken this way too. What is read from `raw`
// lies within its first kShortPacket + kDecodedSpan bytes. Any other packet, one with an unknown
// escape for instance, is left to unescapeInto.
constexpr std::int32_t kShortPacket = 4 * kWordBytes;
static_assert(kDecodedSpan == 16);

// The compiler's vectors: SIMD registers where the processor has them, plain words elsewhere.
using Lanes = std::uint8_t __attribute__((vector_size(kDecodedSpan)));
constexpr Lanes kLaneIndex = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

Lanes loadLanes(const std::uint8_t* bytes) {
  Lanes lanes;
  std::memcpy(&lanes, bytes, sizeof lanes);
  return lanes;
}

Lanes everyLane(std::int32_t value) {
  return Lanes{} + static_cast<std::uint8_t>(value);
}

std::optional<UnescapedPacket> unescapeShortPacket(PacketBuffer& pbuf, const std::uint8_t* raw,
                                                   std::int32_t qp, std::uint64_t controlBits) {
  Lanes packet = loadLanes(raw);
  std::int32_t removed = 0;
  std::int32_t next = 0;  // the first raw byte not yet taken as an escape's letter
  std::int32_t crEnd = 0;
  for (; controlBits != 0; controlBits &= controlBits - 1) {
    const std::int32_t at = std::countr_zero(controlBits);
    if (at < next) {
      continue;  // the "^" that the escape before it stands for
    }
    const std::int32_t out = at - removed;
    ++removed;
    packet = kLaneIndex < everyLane(out) ? packet : loadLanes(raw + removed);
    next = at + 1;
    if (raw[at] != protocol::kEscape) {
      continue;
    }
    const std::uint8_t letter = raw[at + 1];
    if (!kEscapes.known[letter]) {
      return std::nullopt;
    }
    const std::uint8_t data = kEscapes.data[letter];
    packet = kLaneIndex == everyLane(out) ? everyLane(data) : packet;
    crEnd = (data == kCr && crEnd == 0) ? out + 1 : crEnd;
    next = at + 2;
  }
  const std::int32_t length = qp - removed;
  packet = kLaneIndex < everyLane(length) ? packet : Lanes{};
  std::memcpy(pbuf, &packet, sizeof packet);
  return UnescapedPacket{pbuf, length, measured(crEnd != 0 ? crEnd : length)};
}

// Takes the raw packet of `qp` bytes at the front of the queue out of it. Most packets lie whole
// between the queue's head and the end of the ring; they are looked at and unescaped where they
// lie, and as the bytes stay in the ring until the next call pushes more, a packet that needs no
// unescaping is even decoded there. Packets that go on past the end of the ring are popped
// into `ibuf` first.
UnescapedPacket takePacket(iqQueue* queue, std::int32_t qp, const PacketScan& scan,
                           PacketBuffer& ibuf, PacketBuffer& pbuf) {
  std::int32_t firstControl = scan.firstControl;
  const std::uint8_t* raw = queue->head;
  const auto readable = static_cast<std::int32_t>(queue->data + IQ_QUEUE_SIZE - raw);
  const bool contiguous = qp <= readable;
  const bool roomForVector = readable >= kShortPacket + kDecodedSpan;
  if (contiguous && (firstControl < qp || qp >= kDecodedSpan || roomForVector)) {
    iqQueueSkip(queue, qp);
    if (firstControl == qp && qp >= kDecodedSpan) {
      return UnescapedPacket{raw, qp, measured(qp)};
    }
    if (qp <= kShortPacket && roomForVector) {
      if (const auto packet = unescapeShortPacket(pbuf, raw, qp, scan.controlBits)) {
        return *packet;
      }
    }
    return unescapeInto(pbuf, raw, qp, firstControl);
  }
  iqQueuePop(queue, ibuf, qp);
  if (!contiguous) {
    firstControl = findControlByte(ibuf, 0, qp);
  }
  return firstControl < qp ? unescapeInto(pbuf, ibuf, qp, firstControl)
                           : UnescapedPacket{padded(ibuf, qp), qp, measured(qp)};
}

void frameQueuedPackets(iqDevice* device) {
  iqQueue* queue = device->pQueue;
  PacketBuffer ibuf;
  PacketBuffer pbuf;
  auto* state = static_cast<SpcballPrivate*>(device->priv);
  std::uint32_t* broken = state != nullptr ? &state->brokenRunLength : nullptr;
  for (;;) {
    if (broken != nullptr && *broken != 0 && iqQueueLen(queue) != 0) {
      discardBrokenRun(queue, broken, ibuf);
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
    // The queued bytes up to the end of the ring are looked through in one pass; only when the
    // packet goes on past the end is the rest of the queue searched for its CR.
    const auto untilEnd = static_cast<std::int32_t>(queue->data + IQ_QUEUE_SIZE - queue->head);
    PacketScan scan = scanForPacket(queue->head, std::min(ql, untilEnd));
    if (scan.crEnd == 0 && ql > untilEnd) {
      scan.crEnd = iqQueueFind(queue, kCr, ql);
      scan.firstControl = scan.crEnd;
      scan.controlBits = 0;
    }
    const std::int32_t qp = scan.crEnd;
    if (qp == 0) {
      if (ql < kMaxPacketLength) {
        SPCBALL_DEBUG("SPCBALL: RawEvents returning, qp == 0 (no CR's)\n");
        return;
      }
      discardBrokenRun(queue, broken, ibuf);
      continue;
    }
    if (iqQueueLen(queue) < qp) {
      SPCBALL_DEBUG("SPCBALL: RawEvents returning, iqQueuePop(pQueue, ibuf, qp) != qp\n");
      return;
    }
    const UnescapedPacket packet = takePacket(queue, qp, scan, ibuf, pbuf);
    const std::int32_t bl = packet.length;
    SPCBALL_DEBUG("SPCBALL: Processing packet: ql = %d, bl = %d packet length = %d\n",
                  static_cast<int>(ql), static_cast<int>(bl),
                  static_cast<int>(packet.measuredLength));
    handOn(device, packet);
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
