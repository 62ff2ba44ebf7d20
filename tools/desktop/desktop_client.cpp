/*
 * Each exchange with the server is made of fixed-size records, sorted by the first word. Requests
 * go out with a tagged type, and a reply is known by that same type coming back. Chords can arrive
 * between a request and its reply, so take() sorts both kinds in one pass. Those that attach()
 * meets while waiting are parked in early_, and the next receive() hands them out first, which
 * keeps the order.
 */
#include "tools/desktop/desktop_client.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

namespace spcball::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// How long the server has to answer. It answers at once; this bounds a hang.
constexpr std::chrono::seconds kReplyTimeout{5};

wire::Request tagged(std::uint32_t code) {
  wire::Request request;
  request.type = wire::kRequestTag | code;
  return request;
}

// Gives nothing for a record that is no chord or has a key count out of range; take() then drops
// it. The count comes from the wire, so it is checked before it bounds the reads from the record.
std::optional<Chord> chordOf(const wire::Record& record) {
  if (record[0] != wire::kChordPress && record[0] != wire::kChordRelease) {
    return std::nullopt;
  }
  const std::int32_t count = record[wire::kChordSizeWord];
  if (count < 1 || count > static_cast<std::int32_t>(wire::kMaxChordKeys)) {
    return std::nullopt;
  }
  Chord chord;
  chord.press = record[0] == wire::kChordPress;
  chord.button = record[wire::kChordButtonWord];
  for (std::int32_t key = 0; key < count; ++key) {
    chord.keys.push_back(static_cast<KeySym>(record[wire::kChordFirstKeyWord + key]));
  }
  return chord;
}

}  // namespace

DesktopClient::DesktopClient(const std::string& socketPath) : connection_(socketPath) {}

std::optional<wire::Request> DesktopClient::take(std::vector<Chord>& chords,
                                                 std::uint32_t awaited) {
  while (const auto taken = connection_.takeRecord()) {
    const wire::Record& record = *taken;
    const auto kind = static_cast<std::uint32_t>(record[0]);
    if (kind == awaited) {
      return std::bit_cast<wire::Request>(record);
    }
    // A focus reply that was not awaited changes nothing here: the server applies the map.
    if (kind == (wire::kRequestTag | wire::kDesktopFocus)) {
      continue;
    }
    if (auto chord = chordOf(record)) {
      chords.push_back(std::move(*chord));
    }
  }
  return std::nullopt;
}

DesktopClient::Attach DesktopClient::attach() {
  const wire::Request request = tagged(wire::kDesktopAttach);
  if (!connection_.sendAll(&request, sizeof(request))) {
    return Attach::kConnectionLost;
  }
  // The deadline bounds the whole wait, however many other records keep arriving; running out of
  // time is reported like an answer that makes no sense.
  const auto deadline = Clock::now() + kReplyTimeout;
  for (;;) {
    if (const auto reply = take(early_, request.type)) {
      if (reply->data[wire::kStatusWord] == wire::kNotPermitted) {
        return Attach::kNotPermitted;
      }
      return reply->data[wire::kStatusWord] == wire::kSuccess && reply->data[0] == 1
                 ? Attach::kAttached
                 : Attach::kNotUnderstood;
    }
    if (!connection_.fill(std::chrono::milliseconds(100))) {
      return Attach::kConnectionLost;
    }
    if (Clock::now() >= deadline) {
      return Attach::kNotUnderstood;
    }
  }
}

bool DesktopClient::sendFocus(const std::string& focus) {
  wire::Request chunk = tagged(wire::kDesktopFocus);
  std::size_t offset = 0;
  do {
    chunk.data = {};
    const std::size_t count = std::min(wire::kStringChunk, focus.size() - offset);
    std::memcpy(chunk.data.data(), focus.data() + offset, count);
    const auto stillToCome = static_cast<std::int32_t>(focus.size() - offset);
    // The status word holds the bytes still to come, this chunk included. A focus of kStringChunk
    // + 5 bytes goes as two chunks: the first says kStringChunk + 5, the second 5 with
    // kStringContinued set. An empty focus still sends one chunk, with 0.
    chunk.data[wire::kStatusWord] =
        offset == 0 ? stillToCome : stillToCome | wire::kStringContinued;
    offset += count;
    if (!connection_.sendAll(&chunk, sizeof(chunk))) {
      return false;
    }
  } while (offset < focus.size());
  return true;
}

bool DesktopClient::receive(std::vector<Chord>& chords) {
  chords = std::move(early_);
  early_.clear();
  bool open = true;
  do {
    open = connection_.fill(std::chrono::milliseconds(0));
    // With 0 awaited, a record of kind 0 makes take() return early, so the loop goes on while
    // records are left.
    take(chords, 0);
  } while (open && connection_.hasRecord());
  return open;
}

}  // namespace spcball::desktop
