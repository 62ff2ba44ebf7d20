// The event server's door: clients accepted from the listening socket, each admitted or turned
// away by the limits for all and for each user, and a shortage of descriptors waited out.
#include "bridges/spnav/server_internal.h"

namespace spcball::spnav {
namespace {

constexpr int kAcceptsPerRound = 64;

// How long accepting pauses when the process has no descriptor left for a new client.
constexpr std::chrono::milliseconds kAcceptPause{100};

}  // namespace

void Server::Impl::acceptClients(Clock::time_point now) {
  for (int round = 0; round < kAcceptsPerRound; ++round) {
    const int fd =
        ::accept4(listener->descriptor(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        return;
      }
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        ++acceptFailures;
        // Said once for as long as the shortage lasts, as the server retries every pause.
        if (acceptFailure != error) {
          acceptFailure = error;
          log(std::string("cannot accept a client: ") + std::strerror(error) +
              " (further failures are not logged until a client is accepted again)");
        }
        acceptPausedUntil = now + kAcceptPause;
        return;
      }
      continue;  // the connection went before it was accepted, or an interruption
    }
    acceptPausedUntil.reset();
    if (acceptFailure) {
      log(std::string("accepting clients again after: ") + std::strerror(*acceptFailure));
      acceptFailure.reset();
    }
    const std::optional<PeerCredentials> peer = credentialsOf(fd);
    if (!peer) {
      ::close(fd);  // a connection the kernel cannot vouch for is no connection to serve
      continue;
    }
    if (!admit(*peer)) {
      ++turnedAway;  // counted before the client can see its connection end
      ::close(fd);
      continue;
    }
    if (options.clientSendBuffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options.clientSendBuffer,
                   sizeof(options.clientSendBuffer));
    }
    auto client =
        std::make_unique<Client>(fd, nextId++, options.clientQueueCapacity, shaping, *peer, now);
    if (!watched(EPOLL_CTL_ADD, fd, EPOLLIN) || !watchFreedBuffers(*client)) {
      log(std::string("cannot watch a client: ") + std::strerror(errno));
      ::close(fd);
      continue;
    }
    clients.push_back(std::move(client));
    ++accepted;
    clientCount = clients.size();
    if (options.keeper != nullptr) {
      options.keeper->keep(clients.back()->session.id(), fd);
      clientsChanged = true;
    }
    log(clients.back()->session.label() + " connected");
  }
}

bool Server::Impl::watchFreedBuffers(Client& client) const {
  epoll_event freeing{};
  freeing.events = EPOLLOUT | EPOLLET;
  freeing.data.ptr = &client;
  return ::epoll_ctl(freedBuffers, EPOLL_CTL_ADD, client.fd, &freeing) == 0;
}

bool Server::Impl::admit(const PeerCredentials& peer) {
  if (clients.size() >= options.maxClients) {
    if (!fullLogged) {
      fullLogged = true;
      log("turning clients away: " + std::to_string(options.maxClients) +
          " clients are connected (further refusals are not logged until one leaves)");
    }
    return false;
  }
  const auto sameUser = std::count_if(clients.begin(), clients.end(),
                                      [&](const auto& client) { return client->uid == peer.uid; });
  if (static_cast<std::size_t>(sameUser) >= options.maxClientsPerUser) {
    if (usersAtLimit.insert(peer.uid).second) {
      log("turning away the clients of uid " + std::to_string(peer.uid) + " (first pid " +
          std::to_string(peer.pid) + "): " + std::to_string(options.maxClientsPerUser) +
          " of theirs are connected (further refusals are not logged until one leaves)");
    }
    return false;
  }
  return true;
}

}  // namespace spcball::spnav
