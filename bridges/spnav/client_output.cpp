#include "bridges/spnav/client_output.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <system_error>

namespace spcball::spnav {
namespace {

constexpr std::size_t kSlicesPerWrite = 64;

// How many bytes written to the client it has not read yet (what its socket holds, in the
// kernel's accounting); 0 when it cannot be told.
int unreadBytes(const Client& client) {
  int unread = 0;
  return ::ioctl(client.fd, SIOCOUTQ, &unread) == 0 ? unread : 0;
}

}  // namespace

ClientOutput::ClientOutput(WritePacing::Limits limits)
    : limits_(limits), freedBuffers_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (freedBuffers_ < 0) {
    throw std::system_error(errno, std::generic_category(), "epoll");
  }
}

ClientOutput::~ClientOutput() {
  ::close(freedBuffers_);
}

bool ClientOutput::watch(Client& client) {
  epoll_event freeing{};
  freeing.events = EPOLLOUT | EPOLLET;
  freeing.data.ptr = &client;
  if (::epoll_ctl(freedBuffers_, EPOLL_CTL_ADD, client.fd, &freeing) != 0) {
    return false;
  }
  ++watched_;
  return true;
}

void ClientOutput::forget(Client& client) {
  if (::epoll_ctl(freedBuffers_, EPOLL_CTL_DEL, client.fd, nullptr) == 0) {
    --watched_;
  }
}

bool ClientOutput::needsWatching(const Client& client) {
  return client.session.readyToWrite() || client.pacing.behind();
}

void ClientOutput::noteFreedBuffers() {
  // Room for every client and one more: one call takes all the marks.
  freed_.resize(watched_ + 1);
  int count = 0;
  do {
    count = ::epoll_wait(freedBuffers_, freed_.data(), static_cast<int>(freed_.size()), 0);
    for (const epoll_event& event : std::span(freed_.data(), std::max(count, 0))) {
      static_cast<Client*>(event.data.ptr)->pacing.bufferFreed();
    }
  } while (count == static_cast<int>(freed_.size()));
}

void ClientOutput::serve(Client& client, Clock::time_point now) {
  if (!needsWatching(client)) {
    return;
  }
  WritePacing& pacing = client.pacing;
  int counted = 0;
  if (pacing.needsCount()) {
    counted = unreadBytes(client);
    // All read: the marks of those reads are taken at once, so that none is mistaken for a
    // read of the next send.
    if (counted == 0) {
      noteFreedBuffers();
    }
  }
  switch (pacing.look(now, counted, limits_)) {
    case WritePacing::Look::kStuck:
      client.drop("took no data for " + std::to_string(limits_.stuckTimeout.count()) + " ms");
      return;
    case WritePacing::Look::kWaiting:
      return;
    case WritePacing::Look::kReady:
      break;
  }
  if (!client.session.readyToWrite()) {
    return;
  }
  OutgoingQueue& queue = client.session.queue();
  pacing.motionGaveWay((pacing.catchingUp()
                            ? queue.keepOnlyNewestMotion()
                            : queue.dropMotionQueuedBefore(now - limits_.motionLag)) > 0);
  write(client, now);
}

void ClientOutput::write(Client& client, Clock::time_point now) {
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
      client.pacing.wrote(static_cast<std::size_t>(sent), now);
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
