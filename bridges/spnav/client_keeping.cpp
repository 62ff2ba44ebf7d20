#include "bridges/spnav/client_keeping.h"

#include <utility>
#include <variant>

namespace spcball::spnav {

std::optional<std::string> ClientKeeping::takeState(std::span<const std::byte> state) {
  clientsChanged_ = true;
  if (state.empty()) {
    return "none came with them";
  }
  auto decoded = decodeClientStates(state);
  if (auto* fault = std::get_if<ClientStateFault>(&decoded)) {
    return std::move(fault->reason);
  }
  states_ = std::move(std::get<ClientStates>(decoded));
  return std::nullopt;
}

Session ClientKeeping::sessionFor(unsigned id, const PeerCredentials& peer,
                                  std::size_t queueCapacity, const SessionContext& context) const {
  if (!states_) {
    // A client can no longer be told apart from one that spoke version 1 before, which is what
    // today's libspnav does; a new client's defaults for the rest.
    Session::Snapshot unknown;
    unknown.protocol = Session::Protocol::kVersion1;
    unknown.started = true;
    return Session(id, queueCapacity, unknown, context, peer);
  }
  const auto state = states_->find(id);
  // One that the previous process admitted and had not saved yet is as new as it was then.
  if (state == states_->end()) {
    return Session(id, queueCapacity, context.shaping, peer);
  }
  return Session(id, queueCapacity, state->second, context, peer);
}

void ClientKeeping::admitted(const Client& client) {
  if (keeper_ != nullptr) {
    keeper_->keep(client.session.id(), client.fd);
    clientsChanged_ = true;
  }
}

void ClientKeeping::forget(unsigned id) {
  if (keeper_ != nullptr) {
    keeper_->forget(id);
    clientsChanged_ = true;
  }
}

void ClientKeeping::save(Clients& clients) {
  if (keeper_ == nullptr) {
    return;
  }
  bool changed = clientsChanged_;
  for (const auto& client : clients) {
    changed = changed || client->savedChanges != client->session.changes();
  }
  if (!changed) {
    return;
  }
  ClientStates states;
  for (auto& client : clients) {
    client->savedChanges = client->session.changes();
    states.emplace(client->session.id(), client->session.snapshot());
  }
  clientsChanged_ = false;
  keeper_->save(encodeClientStates(states));
}

}  // namespace spcball::spnav
