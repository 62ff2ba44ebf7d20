// The event server's output: each client written to once it has read what it was given, stale
// motion giving way meanwhile, and a client that reads nothing found stuck.
#include "bridges/spnav/server_internal.h"

namespace spcball::spnav {
namespace {

constexpr std::size_t kSlicesPerWrite = 64;

// A send of up to this much is one buffer in the client's socket (the kernel's smallest send
// buffer takes over twice as much in one), freed only once the client has read all of it.
constexpr std::size_t kOneBufferSend = 2048;

}  // namespace

bool Server::Impl::needsWatching(const Client& client) {
  return client.session.readyToWrite() || client.unread > 0;
}

int Server::Impl::unreadBytes(const Client& client) {
  int unread = 0;
  return ::ioctl(client.fd, SIOCOUTQ, &unread) == 0 ? unread : 0;
}

void Server::Impl::noteFreedBuffers() {
  // Room for every client and one more: one call takes all the marks.
  freed.resize(clients.size() + 1);
  int count = 0;
  do {
    count = ::epoll_wait(freedBuffers, freed.data(), static_cast<int>(freed.size()), 0);
    for (const epoll_event& event : std::span(freed.data(), std::max(count, 0))) {
      static_cast<Client*>(event.data.ptr)->bufferFreed = true;
    }
  } while (count == static_cast<int>(freed.size()));
}

int Server::Impl::unreadSinceWritten(Client& client) {
  if (client.buffersUnread == 1) {
    return client.bufferFreed ? 0 : std::max(client.unread, 1);
  }
  const int unread = unreadBytes(client);
  if (unread == 0) {
    noteFreedBuffers();
  }
  return unread;
}

void Server::Impl::serveOutput(Client& client, Clock::time_point now) {
  if (!needsWatching(client)) {
    return;
  }
  // Once the client was seen to have read everything, its socket holds only what was written
  // since.
  const int unread = client.writtenSince ? unreadSinceWritten(client) : 0;
  client.bufferFreed = false;
  if (unread == 0 || unread < client.unread) {
    client.lastProgress = now;
  }
  client.unread = unread;
  if (unread > 0) {
    client.seenUnreadAt = now;
    if (now - client.lastProgress >= options.stuckTimeout) {
      client.goneBecause =
          "took no data for " + std::to_string(options.stuckTimeout.count()) + " ms";
      client.stuck = true;
    }
    return;
  }
  if (client.writtenSince) {
    // A batch that took long to read says the client cannot keep up with the device; one read
    // at once, that it can again. The read came after the last look that found it unread and
    // before this one, which may come long after it, when the device paused: only what the
    // looks tell is judged.
    const auto tookAtLeast =
        client.seenUnreadAt.value_or(*client.writtenSince) - *client.writtenSince;
    const auto tookAtMost = now - *client.writtenSince;
    if (tookAtLeast > options.motionLag) {
      client.catchingUp = true;
    } else if (tookAtMost < options.motionLag / 4 && !client.motionGaveWay) {
      client.catchingUp = false;
    }
    client.writtenSince.reset();
    client.seenUnreadAt.reset();
    client.buffersUnread = 0;
  }
  if (!client.session.readyToWrite()) {
    return;
  }
  OutgoingQueue& queue = client.session.queue();
  client.motionGaveWay =
      (client.catchingUp ? queue.keepOnlyNewestMotion()
                         : queue.dropMotionQueuedBefore(now - options.motionLag)) > 0;
  write(client, now);
}

void Server::Impl::write(Client& client, Clock::time_point now) {
  OutgoingQueue& queue = client.session.queue();
  while (!queue.empty()) {
    std::array<iovec, kSlicesPerWrite> slices{};
    const std::size_t used = queue.gather(slices);
    constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
    // Mostly one record waits: it goes without a message header to copy in.
    ssize_t sent = 0;
    if (used == 1) {
      sent = ::send(client.fd, slices[0].iov_base, slices[0].iov_len, kFlags);
    } else {
      msghdr message{};
      message.msg_iov = slices.data();
      message.msg_iovlen = used;
      sent = ::sendmsg(client.fd, &message, kFlags);
    }
    if (sent > 0) {
      queue.consume(static_cast<std::size_t>(sent));
      client.buffersUnread +=
          static_cast<std::size_t>(sent) <= kOneBufferSend ? 1 : kSeveralBuffers;
      if (!client.writtenSince) {
        client.writtenSince = now;
      }
      client.lastProgress = now;
      continue;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      client.goneBecause = "left";  // closed, or shut its reading side
      return;
    }
    client.goneBecause = std::string("connection failed: ") + std::strerror(errno);
    return;
  }
}

}  // namespace spcball::spnav
