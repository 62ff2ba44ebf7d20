#include "bridges/spnav/session.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace spcball::spnav {
namespace {

constexpr std::uint32_t kProtocolChange = wire::kRequestTag | wire::kChangeProtocol;

std::int32_t bitsOf(float value) {
  return std::bit_cast<std::int32_t>(value);
}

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
  const int kind = std::fpclassify(sensitivity);
  return !std::signbit(sensitivity) && (kind == FP_ZERO || kind == FP_SUBNORMAL);
}

// Name changes of one client that are logged; the rest are not.
constexpr int kLoggedNames = 4;

// A name in double quotes for a log line, where it must not end the quotes early.
std::string quotedName(const std::string& text) {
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
    if (c < 0x20 || c > 0x7e) {
      c = '?';
    }
  }
  return result;
}

Session::Session(unsigned id, std::size_t queueCapacity, const Snapshot& snapshot,
                 const SessionContext& context, std::optional<PeerCredentials> peer)
    : id_(id),
      peer_(peer),
      shaping_(&context.shaping),
      profileName_(snapshot.profileName),
      protocol_(snapshot.protocol),
      sensitivity_(snapshot.sensitivity),
      eventMask_(snapshot.eventMask),
      name_(snapshot.name),
      nameInProgress_(snapshot.nameInProgress),
      nameStillToCome_(snapshot.nameStillToCome),
      refusalLogged_(snapshot.refusalLogged),
      halfDoubleLogged_(snapshot.halfDoubleLogged),
      namesLogged_(snapshot.namesLogged),
      programIdentified_(snapshot.programIdentified),
      programNames_(snapshot.programNames),
      queue_(queueCapacity) {
  partialSize_ = std::min(snapshot.partialRequest.size(), partial_.size());
  std::copy_n(snapshot.partialRequest.begin(), partialSize_, partial_.begin());
  if (snapshot.started) {
    queue_.markStarted();
  }
  choose(context, false);
  for (const OutgoingMessage& message : snapshot.pending) {
    static_cast<void>(queue_.push(message));
  }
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
  Snapshot snapshot;
  snapshot.protocol = protocol_;
  snapshot.started = queue_.started();
  snapshot.sensitivity = sensitivity_;
  snapshot.eventMask = eventMask_;
  snapshot.name = name_;
  snapshot.nameInProgress = nameInProgress_;
  snapshot.nameStillToCome = nameStillToCome_;
  snapshot.profileName = profileName_;
  snapshot.programIdentified = programIdentified_;
  snapshot.programNames = programNames_;
  snapshot.heldButtons = heldButtons_;
  snapshot.partialRequest.assign(partial_.begin(), partial_.begin() + partialSize_);
  snapshot.pending = queue_.kept();
  snapshot.refusalLogged = refusalLogged_;
  snapshot.halfDoubleLogged = halfDoubleLogged_;
  snapshot.namesLogged = namesLogged_;
  return snapshot;
}

std::string Session::label() const {
  std::string text = "client " + std::to_string(id_);
  if (!name_.empty()) {
    text += " " + quotedName(name_);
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
  if (programIdentified_) {
    return;
  }
  programIdentified_ = true;
  // A name the client gave wins: its program's names would not be used.
  if (!name_.empty() || !peer_ || !context.programNames) {
    return;
  }
  programNames_ = context.programNames(peer_->pid);
  choose(context, false);
}

void Session::choose(const SessionContext& context, bool logAlways) {
  if (tune_.watching) {
    chooseWatched(context);
    return;
  }
  const bool byName = !name_.empty();
  const Profile* profile = byName ? chooseProfile(context.profiles, name_)
                                  : chooseProfile(context.profiles, programNames_);
  shaping_ = profile != nullptr ? &profile->shaping : &context.shaping;
  const std::string chosen = profile != nullptr ? profile->name : std::string();
  const bool changed = chosen != profileName_;
  profileName_ = chosen;
  changes_ += changed ? 1 : 0;
  // Without a name the choice is news only when the program's names made one, or unmade it.
  if ((!changed && !logAlways) || (!byName && programNames_.empty())) {
    return;
  }
  // A client may rename itself as often as it likes: only its first names go into the log.
  if (logAlways && ++namesLogged_ > kLoggedNames) {
    if (namesLogged_ == kLoggedNames + 1) {
      context.log(label() + ": renamed again; its further names are not logged");
    }
    return;
  }
  context.log(label() + (profile != nullptr ? ": profile " + quotedName(profile->name) +
                                                  (byName ? " (by name)" : " (by program)")
                                            : ": no profile; the [serve] shaping"));
}

bool Session::receive(std::span<const std::byte> bytes, const SessionContext& context) {
  ++changes_;
  while (!bytes.empty()) {
    const std::size_t need = protocol_ == Protocol::kVersion1 ? wire::kRecordSize : wire::kWordSize;
    const std::size_t take = std::min(need - partialSize_, bytes.size());
    std::memcpy(partial_.data() + partialSize_, bytes.data(), take);
    partialSize_ += take;
    bytes = bytes.subspan(take);
    if (partialSize_ < need) {
      break;
    }
    partialSize_ = 0;
    if (need == wire::kWordSize) {
      std::uint32_t word = 0;
      std::memcpy(&word, partial_.data(), sizeof(word));
      if (!handleWord(word, context)) {
        return false;
      }
    } else {
      wire::Request request;
      std::memcpy(&request, partial_.data(), sizeof(request));
      if (!handleRequest(request, context)) {
        return false;
      }
    }
  }
  return true;
}

void Session::settleOnVersion0() {
  if (protocol_ == Protocol::kUndecided) {
    protocol_ = Protocol::kVersion0;
    ++changes_;
  }
}

bool Session::handleWord(std::uint32_t word, const SessionContext& context) {
  if ((word & ~wire::kVersionMask) == kProtocolChange) {
    // Once events have gone out, an answer would be read as part of one, and the client falls
    // back to version 0 by itself when none comes.
    if (protocol_ == Protocol::kVersion0 && queue_.started()) {
      return true;
    }
    const int version = std::min<int>(word & wire::kVersionMask, wire::kHighestVersion);
    protocol_ = version >= 1 ? Protocol::kVersion1 : Protocol::kVersion0;
    return queue_.push(
        OutgoingMessage::word(kProtocolChange | static_cast<std::uint32_t>(version)));
  }
  if (protocol_ == Protocol::kUndecided) {
    protocol_ = Protocol::kVersion0;
  }
  const float sensitivity = std::bit_cast<float>(word);
  if (isValidSensitivity(sensitivity)) {
    sensitivity_ = sensitivity;
  } else {
    refuse(context, "sensitivity");
  }
  return true;
}

void Session::refuse(const SessionContext& context, const std::string& what) {
  if (!refusalLogged_) {
    refusalLogged_ = true;
    context.log(label() + ": refused an invalid " + what + " (further refusals are not logged)");
  }
}

bool Session::replyStatus(wire::Request reply, bool success) {
  reply.data[wire::kStatusWord] = success ? wire::kSuccess : wire::kFailure;
  return queue_.push(OutgoingMessage::reply(reply));
}

bool Session::replyText(const wire::Request& request, const std::string& text) {
  const std::size_t total = std::min(text.size(), kLongestDeviceText);
  std::size_t offset = 0;
  do {
    wire::Request chunk;
    chunk.type = request.type;
    const std::size_t count = std::min(wire::kStringChunk, total - offset);
    std::memcpy(chunk.data.data(), text.data() + offset, count);
    const auto stillToCome = static_cast<std::int32_t>(total - offset);
    chunk.data[wire::kStatusWord] =
        offset == 0 ? stillToCome : (stillToCome | wire::kStringContinued);
    if (!queue_.push(OutgoingMessage::reply(chunk))) {
      return false;
    }
    offset += count;
  } while (offset < total);
  return true;
}

void Session::takeNameChunk(const wire::Request& request, const SessionContext& context) {
  const std::int32_t status = request.data[wire::kStatusWord];
  const int stillToCome = status & wire::kStringLengthMask;
  if ((status & wire::kStringContinued) == 0) {
    nameInProgress_.clear();
    nameStillToCome_ = stillToCome;
  } else if (stillToCome != nameStillToCome_) {
    nameStillToCome_ = -1;  // a chunk out of sequence: the name is lost
    return;
  }
  const std::size_t count = std::min<std::size_t>(stillToCome, wire::kStringChunk);
  const std::size_t room = kLongestClientName - nameInProgress_.size();
  nameInProgress_.append(reinterpret_cast<const char*>(request.data.data()), std::min(count, room));
  nameStillToCome_ -= static_cast<int>(count);
  if (nameStillToCome_ == 0) {
    nameStillToCome_ = -1;
    if (nameInProgress_ != name_) {
      name_ = nameInProgress_;
      choose(context, true);
    }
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
  if (code == wire::kSetSerialDevice) {
    refuse(context, "request to change the serial device");
    return true;
  }

  wire::Request reply;
  reply.type = request.type;
  if (!tagged) {
    refuse(context, "request");
    return replyStatus(reply, false);
  }
  if (code >= wire::kFirstTuneCode && code <= wire::kLastTuneCode) {
    return handleTune(request, context);
  }
  if (code == wire::kGetGlobalSensitivity || code == wire::kGetAxisSensitivity ||
      code == wire::kGetInvert || code == wire::kGetDeadZone || code == wire::kGetAxisMap) {
    identifyProgram(context);
  }
  const Shaping& shaping = *shaping_;
  const std::int32_t axis = request.data[0];
  const bool validAxis = axis >= 0 && axis < kAxisCount;
  switch (code) {
    case wire::kSetSensitivity: {
      const float sensitivity = std::bit_cast<float>(request.data[0]);
      if (isHalfOfADouble(sensitivity)) {
        if (!halfDoubleLogged_) {
          halfDoubleLogged_ = true;
          context.log(label() +
                      ": its client library sent the sensitivity as half of a double, which "
                      "cannot be read; the sensitivity stays " +
                      shown(sensitivity_));
        }
        return replyStatus(reply, true);
      }
      if (!isValidSensitivity(sensitivity)) {
        refuse(context, "sensitivity");
        return replyStatus(reply, false);
      }
      sensitivity_ = sensitivity;
      return replyStatus(reply, true);
    }
    case wire::kGetSensitivity:
      reply.data[0] = bitsOf(sensitivity_);
      return replyStatus(reply, true);
    case wire::kSetEventMask: {
      const auto mask = static_cast<std::uint32_t>(request.data[0]);
      if ((mask & ~static_cast<std::uint32_t>(wire::kMaskAll)) != 0) {
        refuse(context, "event mask");
        return replyStatus(reply, false);
      }
      eventMask_ = mask;
      return replyStatus(reply, true);
    }
    case wire::kGetEventMask:
      reply.data[0] = static_cast<std::int32_t>(eventMask_);
      return replyStatus(reply, true);
    case wire::kDeviceName:
      return replyText(reply, context.device.name);
    case wire::kDevicePath:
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
    case wire::kGetGlobalSensitivity:
      reply.data[0] = bitsOf(shaping.sensitivity);
      return replyStatus(reply, true);
    case wire::kGetAxisSensitivity:
      for (int i = 0; i < kAxisCount; ++i) {
        reply.data[i] = bitsOf(shaping.axisSensitivity[i]);
      }
      return replyStatus(reply, true);
    case wire::kGetInvert:
      for (int i = 0; i < kAxisCount; ++i) {
        reply.data[i] = shaping.invert[i] ? 1 : 0;
      }
      return replyStatus(reply, true);
    case wire::kGetDeadZone:
    case wire::kGetAxisMap:
      if (!validAxis) {
        return replyStatus(reply, false);
      }
      reply.data[0] = axis;
      reply.data[1] = code == wire::kGetDeadZone ? shaping.deadZone[axis] : shaping.axisMap[axis];
      return replyStatus(reply, true);
    default:
      return replyStatus(reply, false);
  }
}

bool Session::offer(const DeviceRecord& record, SharedShaping& shared) {
  if (desktop_) {
    return true;
  }
  wire::Record words{};
  OutgoingMessage::Kind kind = OutgoingMessage::Kind::kButton;
  switch (record.kind) {
    case DeviceRecord::Kind::kMotion: {
      if ((eventMask_ & wire::kMaskMotion) == 0) {
        return true;
      }
      kind = OutgoingMessage::Kind::kMotion;
      if (tune_.watching) {
        wire::Record device{};
        device[0] = wire::kDeviceMotionEvent;
        std::copy(record.axes.begin(), record.axes.end(), device.begin() + 1);
        device[7] = static_cast<std::int32_t>(record.periodMs);
        if (!queue_.push(OutgoingMessage::record(kind, device))) {
          return false;
        }
      }
      if (shared.shaping != shaping_ || shared.sensitivity != sensitivity_) {
        shared = {shaping_, sensitivity_, shape(record.axes, *shaping_, sensitivity_)};
      }
      const Axes& axes = shared.axes;
      words[0] = wire::kMotionEvent;
      std::copy(axes.begin(), axes.end(), words.begin() + 1);
      words[7] = static_cast<std::int32_t>(record.periodMs);
      break;
    }
    case DeviceRecord::Kind::kPress:
    case DeviceRecord::Kind::kRelease:
      if ((eventMask_ & wire::kMaskButton) == 0) {
        return true;
      }
      words[0] =
          record.kind == DeviceRecord::Kind::kPress ? wire::kPressEvent : wire::kReleaseEvent;
      words[1] = record.button;
      if (record.kind == DeviceRecord::Kind::kPress) {
        heldButtons_ |= 1u << record.button;
      } else {
        heldButtons_ &= ~(1u << record.button);
      }
      break;
  }
  return queue_.push(OutgoingMessage::record(kind, words));
}

}  // namespace spcball::spnav
