// The requests of `spcball tune` (protocol.h, tuning.h), on the session's side.
#include <unistd.h>

#include <algorithm>

#include "bridges/spnav/session.h"
#include "bridges/spnav/string_pieces.h"

namespace spcball::spnav {
namespace {

// An empty name means the shaping outside any profile, shown as [serve]. Other names go through
// printable first, because the name can be whatever the client sent and it ends up in the log.
std::string tableOf(const std::string& profile) {
  return profile.empty() ? "[serve]" : "profile " + printable(profile);
}

}  // namespace

// A peer whose credentials are unknown is refused. Otherwise root and the server's own user
// qualify. Applying and reloading depend on this; watching and reading values do not.
bool mayChangeSettings(const std::optional<PeerCredentials>& peer, uid_t serverUid) {
  return peer && (peer->uid == 0 || peer->uid == static_cast<long>(serverUid));
}

// Falls back to the context-wide shaping when no profile has the requested name, and leaves
// kept_.profileName empty in that case, which takeWatchChunk reads as "not found". shaping_ only
// points into the context, so the shaping it points to has to outlive its use.
void Session::chooseWatched(const SessionContext& context) {
  const Profile* profile = profileNamed(context.profiles, tune_.profile);
  shaping_ = profile != nullptr ? &profile->shaping : &context.shaping;
  kept_.profileName = profile != nullptr ? profile->name : std::string();
}

// The profile name comes in pieces that build up in tune_ over several calls. A piece out of
// sequence is refused at once, and watching starts only when the name is whole.
bool Session::takeWatchChunk(const wire::Request& request, const SessionContext& context) {
  wire::Request reply;
  reply.type = request.type;
  switch (
      wire::takePiece(request, tune_.nameInProgress, tune_.nameStillToCome, kLongestClientName)) {
    case wire::PieceTaken::kOutOfSequence:
      return replyStatus(reply, false);
    case wire::PieceTaken::kMore:
      return true;  // answered after the last chunk
    case wire::PieceTaken::kWhole:
      break;
  }
  tune_.watching = true;
  tune_.profile = tune_.nameInProgress;
  chooseWatched(context);
  // Staging starts from the shaping in force, so a client that changes one axis and applies leaves
  // the rest as they were. Watching again drops edits that were staged but not applied.
  tune_.staged = *shaping_;
  // Word 0 is 0 when a name was given but no profile has it; the watch still succeeds, on the
  // context-wide shaping. Word 1 tells the client beforehand whether applying and reloading will
  // be permitted.
  reply.data[0] = tune_.profile.empty() || !kept_.profileName.empty() ? 1 : 0;
  reply.data[1] = mayChangeSettings(peer_, context.tuning->serverUid) ? 1 : 0;
  return replyStatus(reply, true);
}

// The staged copy is checked here as a whole, since the set requests store most values unexamined.
// A refusal leaves it in place, so the client can correct one value and apply again.
bool Session::applyStaged(wire::Request reply, const SessionContext& context) {
  if (!mayChangeSettings(peer_, context.tuning->serverUid)) {
    reply.data[wire::kStatusWord] = wire::kNotPermitted;
    return queue_.push(OutgoingMessage::reply(reply));
  }
  if (shapingError(tune_.staged)) {
    return replyStatus(reply, false);
  }
  // Only the first apply writes the log line; later ones find changeLogged set, so stepping a
  // value many times does not fill the log.
  if (!tune_.changeLogged) {
    tune_.changeLogged = true;
    context.log(label() + ": changes the shaping of " +
                tableOf(kept_.profileName.empty() ? tune_.profile : kept_.profileName) +
                " live; it lasts until the server reads its configuration again");
  }
  context.tuning->apply(tune_.profile, tune_.staged);
  return replyStatus(reply, true);
}

// The order of the tests matters: without a tuning context everything is refused, desktop requests
// included. The configuration file's name and the reload are served before the watching test
// because they need no watched profile. The tag bits are masked off to compare codes, while the
// reply carries the request's type unchanged.
bool Session::handleTune(const wire::Request& request, const SessionContext& context) {
  const std::uint32_t code = request.type & ~wire::kTagMask;
  wire::Request reply;
  reply.type = request.type;
  if (context.tuning == nullptr) {
    return replyStatus(reply, false);
  }
  if (code == wire::kTuneWatch) {
    return takeWatchChunk(request, context);
  }
  if (code == wire::kDesktopAttach || code == wire::kDesktopFocus) {
    return handleDesktop(request, context);
  }
  if (code == wire::kTuneConfigFile) {
    return replyText(reply, context.tuning->configFile ? context.tuning->configFile() : "");
  }
  if (code == wire::kTuneReload) {
    if (!mayChangeSettings(peer_, context.tuning->serverUid)) {
      reply.data[wire::kStatusWord] = wire::kNotPermitted;
      return queue_.push(OutgoingMessage::reply(reply));
    }
    if (!context.tuning->reload) {
      return replyStatus(reply, false);
    }
    context.log(label() + ": saved the shaping of " +
                tableOf(kept_.profileName.empty() ? tune_.profile : kept_.profileName) +
                "; reading the configuration again");
    context.tuning->reload();
    return replyStatus(reply, true);
  }
  if (!tune_.watching) {
    return replyStatus(reply, false);
  }
  // Word 0 is an axis only in the axis requests; in kTuneSetGlobal it holds the sensitivity's
  // bits. So validAxis is computed for all but tested only in the axis cases.
  const std::int32_t axis = request.data[0];
  const bool validAxis = axis >= 0 && axis < kAxisCount;
  switch (code) {
    case wire::kTuneGetGlobal:
      // Both get requests read shaping_ and not the staged copy, so a client sees what is in force
      // and not its own pending edits.
      reply.data[0] = wire::bitsOf(shaping_->sensitivity);
      reply.data[1] = shaping_->fullScale;
      reply.data[2] = static_cast<std::int32_t>(shaping_->frame);
      reply.data[3] = context.buttons != nullptr ? switchBits(context.buttons->modes()) : 0;
      return replyStatus(reply, true);
    case wire::kTuneGetAxis:
      if (!validAxis) {
        return replyStatus(reply, false);
      }
      reply.data[0] = axis;
      reply.data[1] = wire::bitsOf(shaping_->axisSensitivity[axis]);
      reply.data[2] = shaping_->deadZone[axis];
      reply.data[3] = shaping_->invert[axis] ? 1 : 0;
      reply.data[4] = shaping_->axisMap[axis];
      return replyStatus(reply, true);
    case wire::kTuneSetGlobal:
      tune_.staged.sensitivity = wire::floatOf(request.data[0]);
      tune_.staged.fullScale = request.data[1];
      // The frame is checked before the cast because shapingError does not look at it; an unknown
      // number would otherwise reach the staged shaping as a Frame.
      if (request.data[2] != static_cast<std::int32_t>(Frame::kDevice) &&
          request.data[2] != static_cast<std::int32_t>(Frame::kApplication)) {
        return replyStatus(reply, false);
      }
      tune_.staged.frame = static_cast<Frame>(request.data[2]);
      return replyStatus(reply, true);
    case wire::kTuneSetAxis:
      if (!validAxis) {
        return replyStatus(reply, false);
      }
      // Ranges and the map are left to applyStaged, because a series of edits may pass through an
      // invalid state. Swapping x and y first sends both to output 1, and only the second request
      // makes the map valid again.
      tune_.staged.axisSensitivity[axis] = wire::floatOf(request.data[1]);
      tune_.staged.deadZone[axis] = request.data[2];
      tune_.staged.invert[axis] = request.data[3] != 0;
      tune_.staged.axisMap[axis] = request.data[4];
      return replyStatus(reply, true);
    case wire::kTuneApply:
      return applyStaged(reply, context);
    default:
      return replyStatus(reply, false);
  }
}

}  // namespace spcball::spnav
