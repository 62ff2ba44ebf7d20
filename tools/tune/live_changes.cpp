/*
 * Keeps the server's shaping in step with the edited settings, through the state shared with the
 * view. A failed receive or apply sets serverLost, and from then on nothing here talks to the
 * client; inForce moves only on kDone, so a refusal leaves it at what the server accepted.
 */
#include "tools/tune/live_changes.h"

#include "tools/tune/tune.h"

namespace spcball::tools {

LiveChanges::LiveChanges(TuneClient& client, TuneSettings& settings, TuneState& state,
                         const TuneViewOptions& options)
    : client_(client), settings_(settings), state_(state), options_(options) {}

void LiveChanges::receive() {
  if (!state_.serverLost && !client_.receive()) {
    state_.serverLost = true;
    state_.say(kServerGoneMessage, true);
  }
}

void LiveChanges::putInForce() {
  // Settings that do not read give no shaping, so the server keeps what it has.
  if (!settings_.shaping() || *settings_.shaping() == state_.inForce || state_.serverLost) {
    return;
  }
  switch (client_.apply(*settings_.shaping())) {
    case TuneClient::Result::kDone:
      state_.inForce = *settings_.shaping();
      break;
    case TuneClient::Result::kNotPermitted:
      settings_.revert();
      state_.say(notPermittedMessage(options_.asRoot), true);
      break;
    case TuneClient::Result::kRefused:
      state_.say("the server refused these settings", true);
      break;
    case TuneClient::Result::kConnectionLost:
      state_.serverLost = true;
      state_.say(kServerGoneMessage, true);
      break;
  }
}

void LiveChanges::discardAndQuit() {
  settings_.revert();
  if (!state_.serverLost && state_.inForce != state_.discardTo) {
    client_.apply(state_.discardTo);
  }
  state_.done = true;
}

}  // namespace spcball::tools
