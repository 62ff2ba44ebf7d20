#include "bridges/spnav/distribution.h"

#include <utility>

namespace spcball::spnav {

Distribution::Distribution(Inbox::Settings settings, std::function<void(const std::string&)> log,
                           ProgramNames programNames, const TuningHooks& tuning)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      programNames_(std::move(programNames)),
      tuning_(tuning) {}

SessionContext Distribution::context() const {
  return SessionContext{settings_.device, settings_.shaping, settings_.profiles, log_,
                        programNames_,    &tuning_};
}

void Distribution::replace(Inbox::Settings settings, Clients& clients) {
  settings_ = std::move(settings);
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
  for (const DeviceRecord& record : records) {
    Session::SharedShaping shaped;
    for (auto& client : clients) {
      if (!client->gone() && !client->session.offer(record, shaped)) {
        client->drop("fell too far behind (its queue is full of button events)");
      }
    }
  }
}

}  // namespace spcball::spnav
