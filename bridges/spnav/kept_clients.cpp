/*
 * Turns a map of client ids and session snapshots into a self-contained byte string and back
 * again. Encoding goes through a Writer that appends fields one after another, and decoding goes
 * through a Reader that takes them off the front in the same order. Nothing in the bytes names a
 * field, so encode() and decode() have to agree on every field's width and position. Decoding is
 * all or nothing: the first fault found in any client gives a reason in place of the whole map. A
 * change to the layout needs a new kClientStateVersion, since that number is the one sign of which
 * layout follows.
 */
#include "bridges/spnav/kept_clients.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "bridges/spnav/shaping.h"

namespace spcball::spnav {
namespace {

// Little-endian throughout, so that the format does not depend on the machine that wrote it.
constexpr std::array<char, 8> kMagic = {'s', 'p', 'c', 'b', 'k', 'e', 'p', 't'};

// These bits are stored in the state, so giving one a new value changes the meaning of states
// already written under the same format number.
enum Flag : std::uint8_t {
  kStarted = 1,
  kRefusalLogged = 2,
  kHalfDoubleLogged = 4,
  kProgramIdentified = 8,
};

class Writer {
 public:
  void bytes(const void* data, std::size_t size) {
    if (size > 0) {
      const auto* begin = static_cast<const std::byte*>(data);
      out_.insert(out_.end(), begin, begin + size);
    }
  }
  void u8(std::uint8_t value) { out_.push_back(static_cast<std::byte>(value)); }
  // Low byte first: 0x1234 is written as 0x34, 0x12. u32() builds on this, with its low half
  // first.
  void u16(std::uint16_t value) {
    u8(static_cast<std::uint8_t>(value));
    u8(static_cast<std::uint8_t>(value >> 8));
  }
  void u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value));
    u16(static_cast<std::uint16_t>(value >> 16));
  }
  // The length goes ahead of the characters in two bytes, with no terminator, so a text may hold
  // NUL characters and an empty one takes just two bytes.
  void text(const std::string& value) {
    u16(static_cast<std::uint16_t>(value.size()));
    bytes(value.data(), value.size());
  }
  // Moves the buffer out, so this is the last call on a Writer.
  std::vector<std::byte> take() { return std::move(out_); }

 private:
  std::vector<std::byte> out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::byte> in) : in_(in) {}

  // Either fills all of `data` and advances, or returns false and leaves both `data` and the
  // position as they were.
  bool bytes(void* data, std::size_t size) {
    if (in_.size() < size) {
      return false;
    }
    std::copy_n(in_.begin(), size, static_cast<std::byte*>(data));
    in_ = in_.subspan(size);
    return true;
  }
  std::optional<std::uint8_t> u8() {
    std::uint8_t value = 0;
    return bytes(&value, 1) ? std::optional(value) : std::nullopt;
  }
  std::optional<std::uint16_t> u16() {
    // The two reads are separate statements because their order matters: the first byte in the
    // input is the low one.
    const auto low = u8();
    const auto high = u8();
    if (!low || !high) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(*low | (*high << 8));
  }
  std::optional<std::uint32_t> u32() {
    const auto low = u16();
    const auto high = u16();
    if (!low || !high) {
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(*low) | (static_cast<std::uint32_t>(*high) << 16);
  }
  std::optional<std::string> text() {
    const auto size = u16();
    // A missing length gives an empty string here and is reported just below. A length that is
    // present is at most 65535, which bounds the allocation even when the bytes behind it are
    // absent.
    std::string value(size.value_or(0), '\0');
    if (!size || !bytes(value.data(), value.size())) {
      return std::nullopt;
    }
    return value;
  }
  bool done() const { return in_.empty(); }

 private:
  std::span<const std::byte> in_;
};

// Each message's queuedAt is left out: a steady clock's reading is kept by no field here, and a
// decoded message has the unset value, which OutgoingQueue::push() replaces with the current time.
void encode(Writer& out, unsigned id, const Session::Snapshot& client) {
  out.u32(id);
  out.u8(static_cast<std::uint8_t>(client.protocol));
  // A client that has started and whose program is identified gives 1 | 8 = 9.
  out.u8((client.started ? kStarted : 0) | (client.refusalLogged ? kRefusalLogged : 0) |
         (client.halfDoubleLogged ? kHalfDoubleLogged : 0) |
         (client.programIdentified ? kProgramIdentified : 0));
  // The count has one byte, so it stops at 255: 300 is stored as 255 and not wrapped round to 44.
  out.u8(static_cast<std::uint8_t>(std::min(client.namesLogged, 255)));
  // The float travels as its bit pattern, so it comes back exactly, with no rounding through text.
  out.u32(std::bit_cast<std::uint32_t>(client.sensitivity));
  out.u32(client.eventMask);
  out.u32(static_cast<std::uint32_t>(client.nameStillToCome));
  out.u32(client.heldButtons);
  out.text(client.name);
  out.text(client.nameInProgress);
  out.text(client.profileName);
  out.u16(static_cast<std::uint16_t>(client.programNames.size()));
  for (const std::string& name : client.programNames) {
    out.text(name);
  }
  out.u8(static_cast<std::uint8_t>(client.partialRequest.size()));
  out.bytes(client.partialRequest.data(), client.partialRequest.size());
  out.u32(static_cast<std::uint32_t>(client.pending.size()));
  for (const OutgoingMessage& message : client.pending) {
    out.u8(static_cast<std::uint8_t>(message.kind));
    out.u8(message.size);
    out.bytes(message.bytes.data(), message.size);
  }
}

// The client's state, or why it cannot be used.
std::variant<Session::Snapshot, std::string> decode(Reader& in) {
  // The fixed fields are read first and checked together further down. Until then each may be
  // empty, so none is dereferenced before that check.
  Session::Snapshot client;
  const auto protocol = in.u8();
  const auto flags = in.u8();
  const auto namesLogged = in.u8();
  const auto sensitivity = in.u32();
  const auto eventMask = in.u32();
  const auto nameStillToCome = in.u32();
  const auto heldButtons = in.u32();
  auto name = in.text();
  auto nameInProgress = in.text();
  auto profileName = in.text();
  const auto programNameCount = in.u16();
  // A missing count runs the loop zero times, and is caught with the other missing fields below.
  for (std::uint16_t i = 0; i < programNameCount.value_or(0); ++i) {
    auto programName = in.text();
    if (!programName) {
      return std::string("it ends early");
    }
    client.programNames.push_back(std::move(*programName));
  }
  const auto partialSize = in.u8();
  if (!partialSize) {
    return std::string("it ends early");
  }
  // The size came from one byte, so this makes room for at most 255 bytes before the real limit is
  // applied, which depends on the protocol.
  client.partialRequest.resize(*partialSize);
  if (!in.bytes(client.partialRequest.data(), client.partialRequest.size())) {
    return std::string("it ends early");
  }
  const auto pendingCount = in.u32();
  if (!pendingCount || !programNameCount || !heldButtons || !profileName || !nameInProgress ||
      !name || !nameStillToCome || !eventMask || !sensitivity || !namesLogged || !flags ||
      !protocol) {
    return std::string("it ends early");
  }
  // Checked before the cast, so that a number above the last known protocol never becomes a
  // Protocol.
  if (*protocol > static_cast<std::uint8_t>(Session::Protocol::kVersion1)) {
    return std::string("a client's protocol is unknown");
  }
  client.protocol = static_cast<Session::Protocol>(*protocol);
  // Unfinished means shorter than one whole request: at most 31 bytes of a 32-byte record in
  // version 1, or 3 bytes of a 4-byte word otherwise.
  const std::size_t longestPartial =
      client.protocol == Session::Protocol::kVersion1 ? wire::kRecordSize : wire::kWordSize;
  if (client.partialRequest.size() >= longestPartial) {
    return std::string("a client's unfinished request is too long");
  }
  // Any 32 bits make some float, NaN and infinity included, so the value is checked before it is
  // accepted.
  client.sensitivity = std::bit_cast<float>(*sensitivity);
  if (!isValidSensitivity(client.sensitivity)) {
    return std::string("a client's sensitivity is invalid");
  }
  // The field is signed but travels unsigned: -1 is written as 0xFFFFFFFF and becomes -1 again
  // here, the lowest value accepted.
  const auto stillToCome = static_cast<std::int32_t>(*nameStillToCome);
  if (name->size() > kLongestClientName || nameInProgress->size() > kLongestClientName ||
      stillToCome < -1 || stillToCome > wire::kStringLengthMask) {
    return std::string("a client's name is invalid");
  }
  client.started = (*flags & kStarted) != 0;
  client.refusalLogged = (*flags & kRefusalLogged) != 0;
  client.halfDoubleLogged = (*flags & kHalfDoubleLogged) != 0;
  client.programIdentified = (*flags & kProgramIdentified) != 0;
  client.namesLogged = *namesLogged;
  client.eventMask = *eventMask;
  client.nameStillToCome = stillToCome;
  client.heldButtons = *heldButtons;
  client.name = std::move(*name);
  client.nameInProgress = std::move(*nameInProgress);
  client.profileName = std::move(*profileName);
  // Nothing is reserved for the count, which could claim billions: memory grows only with messages
  // that are really there, and the first one missing ends the loop.
  for (std::uint32_t i = 0; i < *pendingCount; ++i) {
    OutgoingMessage message;
    const auto kind = in.u8();
    const auto size = in.u8();
    // The read is capped at the size of the array, because the stored size has not been checked
    // yet. A size of 40 reads 32 bytes here and is then refused below.
    if (!kind || !size ||
        !in.bytes(message.bytes.data(), std::min<std::size_t>(*size, wire::kRecordSize))) {
      return std::string("it ends early");
    }
    if (*kind > static_cast<std::uint8_t>(OutgoingMessage::Kind::kReply) || *size == 0 ||
        *size > wire::kRecordSize) {
      return std::string("a message waiting for a client is invalid");
    }
    message.kind = static_cast<OutgoingMessage::Kind>(*kind);
    message.size = *size;
    client.pending.push_back(message);
  }
  return client;
}

}  // namespace

// The header is 16 bytes: 8 of magic, 4 of version and 4 of count. An empty map gives just these,
// and decodes to an empty map.
std::vector<std::byte> encodeClientStates(const ClientStates& states) {
  Writer out;
  out.bytes(kMagic.data(), kMagic.size());
  out.u32(kClientStateVersion);
  out.u32(static_cast<std::uint32_t>(states.size()));
  for (const auto& [id, client] : states) {
    encode(out, id, client);
  }
  return out.take();
}

std::variant<ClientStates, ClientStateFault> decodeClientStates(std::span<const std::byte> state) {
  Reader in(state);
  std::array<char, kMagic.size()> magic{};
  if (!in.bytes(magic.data(), magic.size()) || magic != kMagic) {
    return ClientStateFault{"it is not spcball's"};
  }
  // The version comes before anything whose layout could differ between formats, so a state of
  // another format is named as such and not misread.
  const auto version = in.u32();
  if (!version) {
    return ClientStateFault{"it ends early"};
  }
  if (*version != kClientStateVersion) {
    return ClientStateFault{"it is of format " + std::to_string(*version) +
                            ", and this spcball reads format " +
                            std::to_string(kClientStateVersion)};
  }
  const auto count = in.u32();
  if (!count) {
    return ClientStateFault{"it ends early"};
  }
  ClientStates states;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto id = in.u32();
    if (!id) {
      return ClientStateFault{"it ends early"};
    }
    auto client = decode(in);
    if (auto* reason = std::get_if<std::string>(&client)) {
      return ClientStateFault{std::move(*reason)};
    }
    // Should an id occur twice, emplace() keeps the first client and ignores the later one.
    states.emplace(*id, std::move(std::get<Session::Snapshot>(client)));
  }
  // Bytes left over mean that the count and the contents disagree, so the state is refused
  // although every client in it decoded.
  if (!in.done()) {
    return ClientStateFault{"it goes on past its last client"};
  }
  return states;
}

}  // namespace spcball::spnav
