/*
 * Carries each batch of device records to the sessions under the settings now in force. New
 * settings reach the button maps first and then every session, so the next batch is routed and
 * shaped by the same set. A client that cannot take a record is dropped at once and skipped for
 * the rest of the batch, while the others go on.
 */
#include "bridges/spnav/distribution.h"

#include <utility>

namespace spcball::spnav {

Distribution::Distribution(Inbox::Settings settings, std::function<void(const std::string&)> log,
                           ProgramNames programNames, const TuningHooks& tuning,
                           DesktopButtons& buttons)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      programNames_(std::move(programNames)),
      tuning_(tuning),
      buttons_(buttons) {
  buttons_.setMaps(settings_.buttons, settings_.profiles);
}

SessionContext Distribution::context() const {
  return SessionContext{settings_.device, settings_.shaping, settings_.profiles, log_,
                        programNames_,    &tuning_,          &buttons_};
}

void Distribution::replace(Inbox::Settings settings, Clients& clients) {
  settings_ = std::move(settings);
  buttons_.setMaps(settings_.buttons, settings_.profiles);
  // Built only after settings_ is replaced, so that the sessions choose from the new profiles.
  const SessionContext shared = context();
  for (auto& client : clients) {
    client->session.chooseShaping(shared);
  }
}

void Distribution::distribute(std::span<const DeviceRecord> records, Clients& clients) {
  if (records.empty()) {
    return;
  }
  // Before the client's first record: see Session::identifyProgram().
  const SessionContext shared = context();
  for (auto& client : clients) {
    client->session.identifyProgram(shared);
  }
  const auto behind = [](Client& client) {
    client.drop("fell too far behind (its queue is full of button events)");
  };
  // A copy, since dispatch() may filter the axes in place and the span is read-only.
  for (DeviceRecord record : records) {
    const DesktopButtons::Dispatched dispatched = buttons_.dispatch(record);
    // Every client still served is offered the button here, even one that the map keeps from the
    // applications.
    if (record.kind != DeviceRecord::Kind::kMotion) {
      for (auto& client : clients) {
        if (!client->gone() && !client->session.offerDeviceButton(record)) {
          behind(*client);
        }
      }
    }
    if (dispatched.toDesktop) {
      for (auto& client : clients) {
        // With no desktop client, buttons_.client() is empty and equals no id, so the chord goes
        // nowhere.
        if (!client->gone() && client->session.id() == buttons_.client() &&
            !client->session.offerChord(*dispatched.toDesktop)) {
          behind(*client);
        }
      }
    }
    if (!dispatched.toApplications) {
      continue;
    }
    // Fresh for each record but shared by all clients, so nothing shaped for one record carries
    // over to the next.
    Session::SharedShaping shaped;
    for (auto& client : clients) {
      if (!client->gone() && !client->session.offer(record, shaped)) {
        behind(*client);
      }
    }
  }
}

}  // namespace spcball::spnav
