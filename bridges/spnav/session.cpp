/*
 * Turns the bytes one client sends into settings and queued replies, and device records into
 * queued events. receive() cuts the bytes into words or requests and hands each to handleWord() or
 * handleRequest(), which sorts requests by group; replies and events go out through the same
 * queue_. A false result on these paths means that queue overflowed, never that a request was
 * refused. What must survive a restart sits in kept_, and shaping_ points into the context's
 * shaping or one of its profiles, so choose() has to run again when those are replaced.
 */
#include "bridges/spnav/session.h"

#include "bridges/spnav/string_pieces.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace spcball::spnav {
namespace {

// A protocol change word without its version bits, which handleWord() masks off before it
// compares.
constexpr std::uint32_t kProtocolChange = wire::kRequestTag | wire::kChangeProtocol;

// The groups of request codes (protocol.h): the client's own settings, the device, the
// server's configuration.
constexpr std::uint32_t kGroupMask = 0xf000;
// Each group is derived from one of its own codes, so handleRequest() needs to compare just the
// bits under kGroupMask.
constexpr std::uint32_t kOwnSettings = wire::kSetName & kGroupMask;
constexpr std::uint32_t kDevice = wire::kDeviceName & kGroupMask;
constexpr std::uint32_t kConfiguration = wire::kGetGlobalSensitivity & kGroupMask;

// %g drops trailing zeros, so 0.5 is logged as 0.5 and not 0.500000; with at most six significant
// digits it fits the buffer.
std::string shown(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

// libspnav 1.0 sends spnav_sensitivity() over version 1 as the low 32 bits of a double. For the
// values people choose (1, 0.5, 2.5: short binary fractions) those bits are all zero, or make a
// positive number too small for a float's normal range. Refusing it would fail a call the
// application believes in; the value itself is lost either way.
bool isHalfOfADouble(float sensitivity) {
  // As a double, 1.0 has a low half of 0 and matches. 0.1 has the low half 0x9999999a, whose top
  // bit makes a negative float, so it does not match and meets the ordinary check in
  // setSensitivity(). A plain 0.0 matches as well.
  const int kind = std::fpclassify(sensitivity);
  return !std::signbit(sensitivity) && (kind == FP_ZERO || kind == FP_SUBNORMAL);
}

// Name changes of one client that are logged; the rest are not.
constexpr int kLoggedNames = 4;

// A name in double quotes for a log line, where it must not end the quotes early.
std::string quotedName(const std::string& text) {
  // The backslash is escaped along with the quote, or a name ending in one would seem to escape
  // the closing quote. The name a"b becomes "a\"b".
  std::string result = "\"";
  for (const char c : printable(text)) {
    if (c == '"' || c == '\\') {
      result += '\\';
    }
    result += c;
  }
  return result + "\"";
}

}  // namespace

std::string printable(const std::string& text) {
  std::string result = text;
  for (char& c : result) {
    // Where char is signed, bytes from 0x80 up are negative and caught by the first test; where it
    // is unsigned, by the second. Each byte is replaced by itself, so a two-byte UTF-8 letter
    // becomes two question marks.
    if (c < 0x20 || c > 0x7e) {
      c = '?';
    }
  }
  return result;
}

// The order matters here: the queue learns that bytes have gone out, the shaping is chosen, the
// old messages are queued, and the releases come last, behind any press still waiting among those
// messages.
Session::Session(unsigned id, std::size_t queueCapacity, const Snapshot& snapshot,
                 const SessionContext& context, std::optional<PeerCredentials> peer)
    : id_(id), peer_(peer), shaping_(&context.shaping), kept_(snapshot), queue_(queueCapacity) {
  kept_.partialRequest.reserve(wire::kRecordSize);
  // For a version 1 client receive() subtracts this size from the record size, both unsigned: a
  // longer remainder would wrap around to a huge count.
  if (kept_.partialRequest.size() > wire::kRecordSize) {
    kept_.partialRequest.resize(wire::kRecordSize);
  }
  // The queue holds these from here on.
  kept_.started = false;
  kept_.pending.clear();
  // handleWord() relies on this mark: a version 0 client that has already been sent something gets
  // no answer to a late protocol change.
  if (snapshot.started) {
    queue_.markStarted();
  }
  // kept_ still holds the profile name from before the restart, so a choice that comes out the
  // same is not logged again.
  choose(context, false);
  for (const OutgoingMessage& message : snapshot.pending) {
    static_cast<void>(queue_.push(message));
  }
  // The loop reads the snapshot's bits, since these are cleared first. With buttons 0 and 2 held
  // (binary 101) it queues two releases, 0 then 2. A client whose event mask excludes buttons gets
  // none, and its bits stay cleared.
  kept_.heldButtons = 0;
  for (int button = 0; button < kButtonCount; ++button) {
    if ((snapshot.heldButtons & (1u << button)) != 0) {
      DeviceRecord release;
      release.kind = DeviceRecord::Kind::kRelease;
      release.button = button;
      static_cast<void>(offer(release));
    }
  }
}

Session::Snapshot Session::snapshot() const {
  Snapshot snapshot = kept_;
  snapshot.started = queue_.started();
  snapshot.pending = queue_.kept();
  return snapshot;
}

std::string Session::label() const {
  std::string text = "client " + std::to_string(id_);
  if (!kept_.name.empty()) {
    text += " " + quotedName(kept_.name);
  }
  if (peer_) {
    text += " (pid " + std::to_string(peer_->pid) + ", uid " + std::to_string(peer_->uid) + ")";
  }
  return text;
}

void Session::chooseShaping(const SessionContext& context) {
  choose(context, false);
}

void Session::identifyProgram(const SessionContext& context) {
  if (kept_.programIdentified) {
    return;
  }
  // Set before the early returns below, so that a client with a name of its own, or without
  // credentials, is not looked at again either.
  kept_.programIdentified = true;
  // The hold on the process is needed no longer than this: its descriptor goes.
  const std::shared_ptr<const ProcessHold> process =
      peer_ ? std::exchange(peer_->process, nullptr) : nullptr;
  // A name the client gave wins: its program's names would not be used.
  if (!kept_.name.empty() || !peer_ || !context.programNames) {
    return;
  }
  kept_.programNames = context.programNames(peer_->pid);
  // Read by its pid, they are the client's own only if its process still ran after the reading.
  if (process && !process->running()) {
    // The choice below is still made, now with no program names to go by.
    kept_.programNames.clear();
  }
  choose(context, false);
}

void Session::choose(const SessionContext& context, bool logAlways) {
  // A tuning client that watches a profile is shaped by that profile, whatever its own name or
  // program would choose.
  if (tune_.watching) {
    chooseWatched(context);
    return;
  }
  const bool byName = !kept_.name.empty();
  // The client's own name excludes its program's names even when it matches no profile: the global
  // shaping then applies.
  const Profile* profile = byName ? chooseProfile(context.profiles, kept_.name)
                                  : chooseProfile(context.profiles, kept_.programNames);
  shaping_ = profile != nullptr ? &profile->shaping : &context.shaping;
  const std::string chosen = profile != nullptr ? profile->name : std::string();
  // Names are compared, not addresses: a reloaded profile of the same name counts as unchanged,
  // though shaping_ now points at the new one.
  const bool changed = chosen != kept_.profileName;
  kept_.profileName = chosen;
  // A snapshot holds the profile's name and not its shaping, so only a new name makes it differ.
  changes_ += changed ? 1 : 0;
  // Without a name the choice is news only when the program's names made one, or unmade it.
  if ((!changed && !logAlways) || (!byName && kept_.programNames.empty())) {
    return;
  }
  // A client may rename itself as often as it likes: only its first names go into the log.
  if (logAlways && ++kept_.namesLogged > kLoggedNames) {
    // With a limit of 4, names one to four are logged in full, the fifth brings this notice, and
    // from the sixth on nothing is logged. The count rises only for names the client sends, so a
    // profile that changes for another reason is still logged after that.
    if (kept_.namesLogged == kLoggedNames + 1) {
      context.log(label() + ": renamed again; its further names are not logged");
    }
    return;
  }
  context.log(label() + (profile != nullptr ? ": profile " + quotedName(profile->name) +
                                                  (byName ? " (by name)" : " (by program)")
                                            : ": no profile; the [serve] shaping"));
}

bool Session::receive(std::span<const std::byte> bytes, const SessionContext& context) {
  // Counted even if no message is completed, because the partial request is part of the snapshot.
  ++changes_;
  while (!bytes.empty()) {
    // Worked out anew for each message, since the one before may have changed the protocol. If a
    // 4-byte protocol change and the start of a request arrive together, the first pass takes the
    // word and the second already gathers a whole record.
    const std::size_t need =
        kept_.protocol == Protocol::kVersion1 ? wire::kRecordSize : wire::kWordSize;
    std::vector<std::byte>& partial = kept_.partialRequest;
    const std::size_t take = std::min(need - partial.size(), bytes.size());
    partial.insert(partial.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    // The bytes are used up here; what was gathered waits in kept_ for the next call, or for the
    // process after a restart.
    if (partial.size() < need) {
      break;
    }
    if (need == wire::kWordSize) {
      std::uint32_t word = 0;
      std::memcpy(&word, partial.data(), sizeof(word));
      // Emptied before the word is handled, so the next message starts from nothing; clear() keeps
      // the reserved memory.
      partial.clear();
      if (!handleWord(word, context)) {
        return false;
      }
    } else {
      wire::Request request;
      std::memcpy(&request, partial.data(), sizeof(request));
      partial.clear();
      if (!handleRequest(request, context)) {
        return false;
      }
    }
  }
  return true;
}

// Lets waiting events go out, as readyToWrite() holds the queue back while the protocol is
// undecided. Once it is decided, this does nothing.
void Session::settleOnVersion0() {
  if (kept_.protocol == Protocol::kUndecided) {
    kept_.protocol = Protocol::kVersion0;
    ++changes_;
  }
}

bool Session::handleWord(std::uint32_t word, const SessionContext& context) {
  if ((word & ~wire::kVersionMask) == kProtocolChange) {
    // Once events have gone out, an answer would be read as part of one, and the client falls
    // back to version 0 by itself when none comes.
    if (kept_.protocol == Protocol::kVersion0 && queue_.started()) {
      return true;
    }
    // A client that asks for more than the server speaks is answered with the highest version it
    // does speak. A request for version 0 is answered too, and settles the client on version 0.
    const int version = std::min<int>(word & wire::kVersionMask, wire::kHighestVersion);
    kept_.protocol = version >= 1 ? Protocol::kVersion1 : Protocol::kVersion0;
    return queue_.push(
        OutgoingMessage::word(kProtocolChange | static_cast<std::uint32_t>(version)));
  }
  // The word that settles the client on version 0 is not used up by that: it is still read as a
  // sensitivity below.
  if (kept_.protocol == Protocol::kUndecided) {
    kept_.protocol = Protocol::kVersion0;
  }
  const float sensitivity = wire::floatOf(static_cast<std::int32_t>(word));
  // Version 0 gets no reply to this, so a refused value leaves the former sensitivity in force and
  // shows only in the log.
  if (isValidSensitivity(sensitivity)) {
    kept_.sensitivity = sensitivity;
  } else {
    refuse(context, "sensitivity");
  }
  return true;
}

void Session::refuse(const SessionContext& context, const std::string& what) {
  // One flag serves all kinds of refusal: after a bad sensitivity, a bad event mask goes unlogged.
  // It is kept across a restart.
  if (!kept_.refusalLogged) {
    kept_.refusalLogged = true;
    context.log(label() + ": refused an invalid " + what + " (further refusals are not logged)");
  }
}

// The reply is a copy, so data words filled in by the caller go out along with the status. The
// result tells whether the queue took it, not whether the request succeeded.
bool Session::replyStatus(wire::Request reply, bool success) {
  reply.data[wire::kStatusWord] = success ? wire::kSuccess : wire::kFailure;
  return queue_.push(OutgoingMessage::reply(reply));
}

bool Session::replyText(const wire::Request& request, const std::string& text) {
  // Of the request only its type is used, which marks each piece as belonging to the answer.
  // Sending stops at the first piece that the queue does not take.
  const auto pieces =
      wire::piecesOf(request.type, std::string_view(text).substr(0, kLongestDeviceText));
  return std::all_of(pieces.begin(), pieces.end(), [this](const wire::Request& piece) {
    return queue_.push(OutgoingMessage::reply(piece));
  });
}

void Session::takeNameChunk(const wire::Request& request, const SessionContext& context) {
  // Chunks gather in nameInProgress, so the log label and the profile choice go by the last
  // complete name until the new one is whole. Sending the same name again changes nothing and is
  // not logged.
  if (wire::takePiece(request, kept_.nameInProgress, kept_.nameStillToCome, kLongestClientName) ==
          wire::PieceTaken::kWhole &&
      kept_.nameInProgress != kept_.name) {
    kept_.name = kept_.nameInProgress;
    choose(context, true);
  }
}

bool Session::handleRequest(const wire::Request& request, const SessionContext& context) {
  const bool tagged = (request.type & wire::kTagMask) == wire::kRequestTag;
  const std::uint32_t code = request.type & ~wire::kTagMask;
  // libspnav sends its strings untagged and reads no reply to them.
  if (code == wire::kSetName) {
    takeNameChunk(request, context);
    return true;
  }
  // Refused without any reply, unlike the other refusals in this method.
  if (code == wire::kSetSerialDevice) {
    refuse(context, "request to change the serial device");
    return true;
  }

  // The reply carries the request's own type, tag included, which ties it to the request.
  wire::Request reply;
  reply.type = request.type;
  if (!tagged) {
    refuse(context, "request");
    return replyStatus(reply, false);
  }
  // Tested ahead of the groups, so that a code in this range never reaches their switch.
  if (code >= wire::kFirstTuneCode && code <= wire::kLastTuneCode) {
    return handleTune(request, context);
  }
  switch (code & kGroupMask) {
    case kOwnSettings:
      return answerOwnSetting(request, reply, context);
    case kDevice:
      return answerDevice(request, reply, context);
    case kConfiguration:
      return answerShaping(request, reply, context);
    default:
      // An unknown code is still answered, with a failure, so that a client waiting for the reply
      // is not left hanging.
      return replyStatus(reply, false);
  }
}

bool Session::answerOwnSetting(const wire::Request& request, wire::Request& reply,
                               const SessionContext& context) {
  switch (request.type & ~wire::kTagMask) {
    case wire::kSetSensitivity:
      return setSensitivity(wire::floatOf(request.data[0]), reply, context);
    case wire::kGetSensitivity:
      reply.data[0] = wire::bitsOf(kept_.sensitivity);
      return replyStatus(reply, true);
    case wire::kSetEventMask: {
      const auto mask = static_cast<std::uint32_t>(request.data[0]);
      // A single unknown bit refuses the whole mask and leaves the former one in force; known bits
      // are not taken over from it.
      if ((mask & ~static_cast<std::uint32_t>(wire::kMaskAll)) != 0) {
        refuse(context, "event mask");
        return replyStatus(reply, false);
      }
      kept_.eventMask = mask;
      return replyStatus(reply, true);
    }
    case wire::kGetEventMask:
      reply.data[0] = static_cast<std::int32_t>(kept_.eventMask);
      return replyStatus(reply, true);
    default:
      return replyStatus(reply, false);
  }
}

bool Session::setSensitivity(float sensitivity, const wire::Request& reply,
                             const SessionContext& context) {
  // Must come before the validity check, which may refuse such values. The client is told of
  // success although its sensitivity stays as it was.
  if (isHalfOfADouble(sensitivity)) {
    if (!kept_.halfDoubleLogged) {
      kept_.halfDoubleLogged = true;
      context.log(label() +
                  ": its client library sent the sensitivity as half of a double, which "
                  "cannot be read; the sensitivity stays " +
                  shown(kept_.sensitivity));
    }
    return replyStatus(reply, true);
  }
  if (!isValidSensitivity(sensitivity)) {
    refuse(context, "sensitivity");
    return replyStatus(reply, false);
  }
  kept_.sensitivity = sensitivity;
  return replyStatus(reply, true);
}

bool Session::answerDevice(const wire::Request& request, wire::Request& reply,
                           const SessionContext& context) {
  switch (request.type & ~wire::kTagMask) {
    case wire::kDeviceName:
      return replyText(reply, context.device.name);
    case wire::kDevicePath:
      // An unknown path is answered with a failure status rather than an empty text.
      if (context.device.path.empty()) {
        return replyStatus(reply, false);
      }
      return replyText(reply, context.device.path);
    case wire::kDeviceAxes:
      reply.data[0] = kAxisCount;
      return replyStatus(reply, true);
    case wire::kDeviceButtons:
      reply.data[0] = kButtonCount;
      return replyStatus(reply, true);
    case wire::kDeviceType:
      reply.data[0] = context.device.type;
      return replyStatus(reply, true);
    default:
      return replyStatus(reply, false);
  }
}

bool Session::answerShaping(const wire::Request& request, wire::Request& reply,
                            const SessionContext& context) {
  const std::uint32_t code = request.type & ~wire::kTagMask;
  // Learning the program's names happens once per client and may change its profile, so only the
  // codes that read the shaping bring it about.
  if (code == wire::kGetGlobalSensitivity || code == wire::kGetAxisSensitivity ||
      code == wire::kGetInvert || code == wire::kGetDeadZone || code == wire::kGetAxisMap) {
    identifyProgram(context);
  }
  // Taken only after identifyProgram(), which may point shaping_ elsewhere; taken earlier, it
  // would answer from the former profile.
  const Shaping& shaping = *shaping_;
  const std::int32_t axis = request.data[0];
  switch (code) {
    case wire::kGetGlobalSensitivity:
      reply.data[0] = wire::bitsOf(shaping.sensitivity);
      return replyStatus(reply, true);
    case wire::kGetAxisSensitivity:
      for (int i = 0; i < kAxisCount; ++i) {
        reply.data[i] = wire::bitsOf(shaping.axisSensitivity[i]);
      }
      return replyStatus(reply, true);
    case wire::kGetInvert:
      for (int i = 0; i < kAxisCount; ++i) {
        reply.data[i] = shaping.invert[i] ? 1 : 0;
      }
      return replyStatus(reply, true);
    case wire::kGetDeadZone:
    case wire::kGetAxisMap:
      // The axis comes from the client and is used as an index below, so it must lie from 0 to
      // kAxisCount - 1.
      if (axis < 0 || axis >= kAxisCount) {
        return replyStatus(reply, false);
      }
      // The axis is sent back ahead of its value: a dead zone request for axis 2 is answered with
      // 2 and then deadZone[2].
      reply.data[0] = axis;
      reply.data[1] = code == wire::kGetDeadZone ? shaping.deadZone[axis] : shaping.axisMap[axis];
      return replyStatus(reply, true);
    default:
      return replyStatus(reply, false);
  }
}

bool Session::offer(const DeviceRecord& record, SharedShaping& shared) {
  // True means only that nothing overflowed; a record that is skipped here or by the event mask
  // counts as served.
  if (desktop_) {
    return true;
  }
  wire::Record words{};
  OutgoingMessage::Kind kind = OutgoingMessage::Kind::kButton;
  switch (record.kind) {
    case DeviceRecord::Kind::kMotion: {
      if ((kept_.eventMask & wire::kMaskMotion) == 0) {
        return true;
      }
      kind = OutgoingMessage::Kind::kMotion;
      // A watching client gets two records for each motion, first the device's own axes and then
      // the shaped ones, both with the axes from word 1 and the period in word 7.
      if (tune_.watching) {
        wire::Record device{};
        device[0] = wire::kDeviceMotionEvent;
        std::copy(record.axes.begin(), record.axes.end(), device.begin() + 1);
        device[7] = static_cast<std::int32_t>(record.periodMs);
        if (!queue_.push(OutgoingMessage::record(kind, device))) {
          return false;
        }
      }
      // Only the latest result is remembered. Clients on one shaping with sensitivities 1, 1, 2, 1
      // cost three shapings: the second reuses the first, but the fourth finds the third's. An
      // empty SharedShaping has a null pointer and so never matches.
      if (shared.shaping != shaping_ || shared.sensitivity != kept_.sensitivity) {
        shared = {shaping_, kept_.sensitivity, shape(record.axes, *shaping_, kept_.sensitivity)};
      }
      const Axes& axes = shared.axes;
      words[0] = wire::kMotionEvent;
      std::copy(axes.begin(), axes.end(), words.begin() + 1);
      words[7] = static_cast<std::int32_t>(record.periodMs);
      break;
    }
    case DeviceRecord::Kind::kPress:
    case DeviceRecord::Kind::kRelease:
      // Checked before the held bits change, so they record just what is queued for the client: a
      // press it does not want leaves no bit, and so no release after a restart.
      if ((kept_.eventMask & wire::kMaskButton) == 0) {
        return true;
      }
      words[0] =
          record.kind == DeviceRecord::Kind::kPress ? wire::kPressEvent : wire::kReleaseEvent;
      words[1] = record.button;
      // One bit per button: pressing button 2 sets the value 4 and its release clears it, leaving
      // the other buttons as they are.
      if (record.kind == DeviceRecord::Kind::kPress) {
        kept_.heldButtons |= 1u << record.button;
      } else {
        kept_.heldButtons &= ~(1u << record.button);
      }
      break;
  }
  return queue_.push(OutgoingMessage::record(kind, words));
}

}  // namespace spcball::spnav
