// The event server's clients that went, removed at the end of a round: logged, closed,
// forgotten by the keeper, and the limits they held freed.
#include "bridges/spnav/server_internal.h"

namespace spcball::spnav {

void Server::Impl::removeGone() {
  const auto gone = std::stable_partition(clients.begin(), clients.end(), [](const auto& client) {
    return client->goneBecause.empty();
  });
  for (auto it = gone; it != clients.end(); ++it) {
    Client& client = **it;
    reportDrops(client);
    if (client.stuck) {
      ++disconnectedStuck;
    }
    log(client.session.label() + " " + (client.stuck ? "dropped: it " : "") + client.goneBecause);
    ::epoll_ctl(freedBuffers, EPOLL_CTL_DEL, client.fd, nullptr);
    ::close(client.fd);
    if (options.keeper != nullptr) {
      options.keeper->forget(client.session.id());
      clientsChanged = true;
    }
  }
  clients.erase(gone, clients.end());
  clientCount = clients.size();
  if (clients.size() < options.maxClients) {
    fullLogged = false;
  }
  std::erase_if(usersAtLimit, [this](long uid) {
    return static_cast<std::size_t>(
               std::count_if(clients.begin(), clients.end(), [uid](const auto& client) {
                 return client->uid == uid;
               })) < options.maxClientsPerUser;
  });
}

}  // namespace spcball::spnav
