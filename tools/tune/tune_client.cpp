/*
 * Carries the tuning requests over one connection on which the server's events arrive as well. A
 * request goes out through exchange(), which waits for the reply bearing the same type word, while
 * takeRecords() sorts everything that arrives before it: axis values and button states are stored
 * for the accessors, and other replies are dropped. Requests therefore run one at a time, and no
 * event is lost while one is waiting. Call watch() before apply(), which acts on the watched
 * profile.
 */
#include "tools/tune/tune_client.h"

#include <sys/socket.h>

#include <bit>
#include <cstring>

#include "bridges/spnav/string_pieces.h"

namespace spcball::tools {
namespace {

using Clock = std::chrono::steady_clock;

// How long the server has to answer one request. It answers at once; this bounds a hang.
constexpr std::chrono::seconds kReplyTimeout{5};

using wire::bitsOf;
using wire::floatOf;

wire::Request tagged(std::uint32_t code) {
  wire::Request request;
  request.type = wire::kRequestTag | code;
  return request;
}

}  // namespace

TuneClient::TuneClient(const std::string& socketPath) : connection_(socketPath) {}

std::optional<uid_t> TuneClient::serverUser() const {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  // For a Unix socket, Linux reports the credentials the server had when it called listen(), so
  // this is not affected by a later change of user.
  if (!connection_.open() ||
      ::getsockopt(connection_.descriptor(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return std::nullopt;
  }
  return credentials.uid;
}

// Word 0 of a record tells its kind: tagged ones are replies and the rest are events. An `awaited`
// of 0 matches no tagged kind, so a call with it works through the buffer and keeps just the
// events.
std::optional<wire::Request> TuneClient::takeRecords(std::uint32_t awaited) {
  while (const auto taken = connection_.takeRecord()) {
    const wire::Record& record = *taken;
    const auto kind = static_cast<std::uint32_t>(record[0]);
    if ((kind & wire::kTagMask) == wire::kRequestTag) {
      // What follows the reply (more chunks of a string) waits for the next call.
      if (kind == awaited) {
        return std::bit_cast<wire::Request>(record);
      }
      continue;
    }
    if (record[0] == wire::kDeviceButtonEvent) {
      // The range is checked first because bitset::set throws on an index past the end.
      if (record[1] >= 0 && record[1] < spnav::kButtonCount) {
        pressed_.set(static_cast<std::size_t>(record[1]), record[2] != 0);
        // A release does not clear the flag, so a press and its release taken in one go still lead
        // receive() to ask for the switches.
        pressSeen_ = pressSeen_ || record[2] != 0;
      }
      continue;
    }
    spnav::Axes axes;
    // Words 1 to 6 hold the six axis values. They are copied before the kind is known, and dropped
    // if it is neither of the two motion events.
    std::copy(record.begin() + 1, record.begin() + 7, axes.begin());
    if (record[0] == wire::kDeviceMotionEvent) {
      device_ = axes;
    } else if (record[0] == wire::kMotionEvent) {
      shaped_ = axes;
    }
  }
  return std::nullopt;
}

bool TuneClient::receive() {
  // A wait of zero keeps this loop from blocking. The call after it takes any records still in the
  // buffer when a fill fails, as it may when the server closes the connection.
  while (connection_.fill(std::chrono::milliseconds(0)) && connection_.hasRecord()) {
    takeRecords(0);
  }
  takeRecords(0);
  if (pressSeen_ && connection_.open()) {
    // Cleared before the exchange, since a press that arrives during it sets the flag again;
    // clearing it afterwards would lose that press. This exchange is the one place where receive()
    // waits for a reply.
    pressSeen_ = false;
    if (const auto global = exchange(tagged(wire::kTuneGetGlobal))) {
      switches_ = global->data[3];
    }
  }
  return connection_.open();
}

std::optional<wire::Request> TuneClient::exchange(const wire::Request& request) {
  if (!connection_.sendAll(&request, sizeof(request))) {
    return std::nullopt;
  }
  const auto deadline = Clock::now() + kReplyTimeout;
  for (;;) {
    // The buffer is searched before the clock is looked at, so a reply already received counts
    // even at the deadline. Waiting in slices of 100 ms brings the check round regularly, and a
    // steady stream of events cannot put it off.
    if (auto reply = takeRecords(request.type)) {
      return reply;
    }
    if (Clock::now() >= deadline || !connection_.fill(std::chrono::milliseconds(100))) {
      return std::nullopt;
    }
  }
}

TuneClient::Result TuneClient::status(const std::optional<wire::Request>& reply) const {
  if (!reply) {
    return Result::kConnectionLost;
  }
  const std::int32_t code = reply->data[wire::kStatusWord];
  return code == wire::kSuccess        ? Result::kDone
         : code == wire::kNotPermitted ? Result::kNotPermitted
                                       : Result::kRefused;
}

std::optional<TuneClient::Watched> TuneClient::watch(const std::string& profile) {
  const auto chunks = wire::piecesOf(wire::kRequestTag | wire::kTuneWatch, profile);
  // Every chunk but the last goes unanswered: they are sent, the last one exchanged.
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    if (!connection_.sendAll(&chunks[i], sizeof(chunks[i]))) {
      return std::nullopt;
    }
  }
  const auto reply = exchange(chunks.back());
  if (status(reply) != Result::kDone) {
    return std::nullopt;
  }
  Watched watched;
  watched.profileExists = reply->data[0] != 0;
  watched.mayChangeSettings = reply->data[1] != 0;
  const auto global = exchange(tagged(wire::kTuneGetGlobal));
  if (status(global) != Result::kDone) {
    return std::nullopt;
  }
  watched.shaping.sensitivity = floatOf(global->data[0]);
  watched.shaping.fullScale = global->data[1];
  watched.shaping.frame = global->data[2] != 0 ? spnav::Frame::kApplication : spnav::Frame::kDevice;
  switches_ = global->data[3];
  // One round trip for each axis: the request names it in data[0] and the reply has its values
  // from data[1] on. Any failure gives up the whole watch, so a caller never gets a half-filled
  // shaping.
  for (int axis = 0; axis < spnav::kAxisCount; ++axis) {
    wire::Request request = tagged(wire::kTuneGetAxis);
    request.data[0] = axis;
    const auto reply = exchange(request);
    if (status(reply) != Result::kDone) {
      return std::nullopt;
    }
    watched.shaping.axisSensitivity[axis] = floatOf(reply->data[1]);
    watched.shaping.deadZone[axis] = reply->data[2];
    watched.shaping.invert[axis] = reply->data[3] != 0;
    watched.shaping.axisMap[axis] = reply->data[4];
  }
  // Motion taken during the exchanges above may date from before this watch, so both values start
  // again as unknown.
  device_.reset();
  shaped_.reset();
  return watched;
}

std::optional<std::string> TuneClient::configFile() {
  auto chunk = exchange(tagged(wire::kTuneConfigFile));
  if (!chunk || chunk->data[wire::kStatusWord] < 0) {
    return std::nullopt;
  }
  int stillToCome = -1;
  std::string text;
  // This deadline covers all the later chunks together; the first one had its own in exchange().
  const auto deadline = Clock::now() + kReplyTimeout;
  for (;;) {
    const wire::PieceTaken taken = wire::takePiece(*chunk, text, stillToCome);
    if (taken == wire::PieceTaken::kWhole) {
      return text;
    }
    if (taken == wire::PieceTaken::kOutOfSequence) {
      return std::nullopt;
    }
    chunk.reset();
    // Later chunks come without being asked for, so they are awaited here rather than through
    // exchange(), which would send another request.
    while (!chunk) {
      chunk = takeRecords(wire::kRequestTag | wire::kTuneConfigFile);
      if (!chunk &&
          (Clock::now() >= deadline || !connection_.fill(std::chrono::milliseconds(100)))) {
        return std::nullopt;
      }
    }
    // One string to a reply: a chunk that starts another is no part of it.
    if ((chunk->data[wire::kStatusWord] & wire::kStringContinued) == 0) {
      return std::nullopt;
    }
  }
}

// Sends the global values, then each axis, then kTuneApply: eight round trips for six axes. The
// first failure returns at once, so kTuneApply is sent just when all the values were accepted.
TuneClient::Result TuneClient::apply(const spnav::Shaping& shaping) {
  wire::Request global = tagged(wire::kTuneSetGlobal);
  // Request words are integers, so a float travels as its bit pattern; watch() turns it back with
  // floatOf.
  global.data[0] = bitsOf(shaping.sensitivity);
  global.data[1] = shaping.fullScale;
  global.data[2] = static_cast<std::int32_t>(shaping.frame);
  if (const Result result = status(exchange(global)); result != Result::kDone) {
    return result;
  }
  for (int axis = 0; axis < spnav::kAxisCount; ++axis) {
    wire::Request request = tagged(wire::kTuneSetAxis);
    request.data[0] = axis;
    request.data[1] = bitsOf(shaping.axisSensitivity[axis]);
    request.data[2] = shaping.deadZone[axis];
    request.data[3] = shaping.invert[axis] ? 1 : 0;
    request.data[4] = shaping.axisMap[axis];
    if (const Result result = status(exchange(request)); result != Result::kDone) {
      return result;
    }
  }
  return status(exchange(tagged(wire::kTuneApply)));
}

TuneClient::Result TuneClient::reload() {
  return status(exchange(tagged(wire::kTuneReload)));
}

}  // namespace spcball::tools
