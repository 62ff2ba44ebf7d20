// The event server's clients across a restart: their connections and state taken from what the
// process before kept, and the state handed to the keeper whenever it changes.
#include "bridges/spnav/server_internal.h"

namespace spcball::spnav {

void Server::Impl::takeKeptClients() {
  const KeptClients& kept = options.kept;
  if (kept.connections.empty()) {
    return;
  }
  std::optional<ClientStates> states;
  std::string fault = "none came with them";
  if (!kept.state.empty()) {
    auto decoded = decodeClientStates(kept.state);
    if (auto* known = std::get_if<ClientStates>(&decoded)) {
      states = std::move(*known);
    } else {
      fault = std::get<ClientStateFault>(decoded).reason;
    }
  }
  // A client can no longer be told apart from one that spoke version 1 before, which is what
  // today's libspnav does; a new client's defaults for the rest.
  Session::Snapshot unknown;
  unknown.protocol = Session::Protocol::kVersion1;
  unknown.started = true;
  const SessionContext context = sessionContext();
  const std::size_t capacity = options.clientQueueCapacity;
  const auto keptSession = [&](unsigned id, const PeerCredentials& peer) {
    if (!states) {
      return Session(id, capacity, unknown, context, peer);
    }
    const auto state = states->find(id);
    // One that the previous process admitted and had not saved yet is as new as it was then.
    if (state == states->end()) {
      return Session(id, capacity, shaping, peer);
    }
    return Session(id, capacity, state->second, context, peer);
  };
  const Clock::time_point now = Clock::now();
  for (const KeptConnection& connection : kept.connections) {
    const int flags = ::fcntl(connection.fd, F_GETFL);
    const std::optional<PeerCredentials> peer = credentialsOf(connection.fd);
    if (!peer || flags < 0 || ::fcntl(connection.fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        !watched(EPOLL_CTL_ADD, connection.fd, EPOLLIN)) {
      ::close(connection.fd);
      if (options.keeper != nullptr) {
        options.keeper->forget(connection.id);
      }
      continue;
    }
    auto client =
        std::make_unique<Client>(connection.fd, keptSession(connection.id, *peer), *peer, now);
    if (!watchFreedBuffers(*client)) {
      ::close(connection.fd);
      if (options.keeper != nullptr) {
        options.keeper->forget(connection.id);
      }
      continue;
    }
    // What the process before wrote may still wait in the socket, unmarked: until the count
    // has been asked once, the marks cannot tell.
    client->buffersUnread = kSeveralBuffers;
    clients.push_back(std::move(client));
    nextId = std::max(nextId, connection.id + 1);
    log(clients.back()->session.label() + " kept across the restart");
  }
  clientCount = clients.size();
  clientsChanged = true;
  if (!states) {
    log("the clients' state from before the restart cannot be read (" + fault +
        "): serving them on with the default settings, as protocol 1 clients");
  }
}

void Server::Impl::saveKeptState() {
  if (options.keeper == nullptr) {
    return;
  }
  bool changed = clientsChanged;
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
  clientsChanged = false;
  options.keeper->save(encodeClientStates(states));
}

}  // namespace spcball::spnav
