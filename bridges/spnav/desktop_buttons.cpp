/*
 * Keeps the state of the one desktop client and turns each device record into what goes to
 * applications, to that client, or into a server action. Attaching, leaving and focus reports
 * change the router's focus and held chords, which later records are routed by. Nothing is sent
 * from here: releases owed to a replaced client wait in the handover until the server takes it.
 */
#include "bridges/spnav/desktop_buttons.h"

#include <cstdio>
#include <utility>

namespace spcball::spnav {
namespace {

std::string tableOf(const std::string& profile) {
  return profile.empty() ? "[serve]" : "profile \"" + profile + "\"";
}

std::string shown(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

}  // namespace

bool DesktopButtons::attach(unsigned id, const std::optional<PeerCredentials>& peer,
                            const std::string& label) {
  // A client that asks again is not weighed against itself: `current` is then empty, as if the
  // place were free.
  const std::optional<PeerCredentials> current =
      client_ && *client_ != id ? clientPeer_ : std::nullopt;
  if (decideAttach(peer, current, hooks_.serverUid, hooks_.atSeat) == AttachDecision::kRefuse) {
    // Once per client: one that asks again and again must not flood the log.
    if (refusalsLogged_.insert(id).second) {
      log(label + ": may not take the buttons' keys" +
          (current ? " from the desktop client attached now" : ""));
    }
    return false;
  }
  // Asking again changes nothing: chords stay held, the focus stays known and no handover entry is
  // added.
  if (client_ == id) {
    return true;
  }
  std::string replacing;
  if (client_) {
    // Taken before client_ is overwritten, so that the releases go with the id of the client that
    // saw the presses.
    handover_.replaced.push_back(Replaced{*client_, router_.releaseChords()});
    replacing = ", in place of client " + std::to_string(*client_);
  }
  log(label + ": attached as the desktop client" + replacing);
  // Until the newcomer tells its focus, it is not known.
  static_cast<void>(router_.setFocus({}, {}));
  client_ = id;
  clientPeer_ = peer;
  handover_.attached.push_back(id);
  return true;
}

bool DesktopButtons::focus(unsigned id, std::string_view text) {
  if (client_ != id) {
    return false;
  }
  // "a\nB" gives program "a" and class "B". Without a newline, substr() up to npos takes the whole
  // text as the program, and the class is empty.
  const std::size_t newline = text.find('\n');
  const std::string_view program = text.substr(0, newline);
  const std::string_view windowClass =
      newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  return router_.setFocus(program, windowClass);
}

void DesktopButtons::leave(unsigned id) {
  refusalsLogged_.erase(id);
  if (client_ == id) {
    // The releases are discarded because their receiver is gone; the call is made for its effect
    // on the router.
    static_cast<void>(router_.releaseChords());
    static_cast<void>(router_.setFocus({}, {}));
    client_.reset();
    clientPeer_.reset();
  }
}

DesktopButtons::Dispatched DesktopButtons::dispatch(DeviceRecord& record) {
  Dispatched dispatched;
  if (record.kind == DeviceRecord::Kind::kMotion) {
    if (!modes_.passesAll()) {
      // Changes the caller's record in place, so the caller must offer this same record
      // afterwards.
      record.axes = modes_.filtered(record.axes);
    }
    dispatched.toApplications = true;
    return dispatched;
  }
  ButtonRouter::Routed routed = router_.route(record, client_.has_value());
  dispatched.toApplications = routed.toApplications;
  dispatched.toDesktop = routed.chord;
  if (routed.action) {
    perform(*routed.action, record.button, routed.profile);
  }
  return dispatched;
}

void DesktopButtons::perform(ButtonAction action, int button, const std::string& profile) {
  // Buttons count from 0 in records and from 1 in the log: button 0 is logged as "button 1".
  const std::string which = "button " + std::to_string(button + 1) + ": ";
  if (action == ButtonAction::kSensitivityUp || action == ButtonAction::kSensitivityDown) {
    if (!hooks_.shapingOf || !hooks_.apply) {
      return;
    }
    Shaping shaping = hooks_.shapingOf(profile);
    const float before = shaping.sensitivity;
    shaping.sensitivity = static_cast<float>(
        steppedSensitivity(before, action == ButtonAction::kSensitivityUp ? 1 : -1, false));
    // A step that leaves the value as it was is neither applied nor logged.
    if (shaping.sensitivity == before) {
      return;
    }
    hooks_.apply(profile, shaping);
    log(which + "sensitivity of " + tableOf(profile) + " " + shown(shaping.sensitivity) + " (was " +
        shown(before) + "), until the configuration is read again");
    return;
  }
  const std::string now = modes_.toggle(action);
  if (!now.empty()) {
    log(which + now + " for every client");
  }
}

}  // namespace spcball::spnav
