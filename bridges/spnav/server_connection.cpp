/*
 * Opens a client's connection, agrees on protocol version 1 and cuts the incoming byte stream into
 * whole records. The constructor finishes only once the server has echoed the version request;
 * after that, fill() appends what arrives to buffer_ and takeRecord() removes records from its
 * front. A failed send or an ended stream closes the socket and leaves fd_ at -1.
 */
#include "bridges/spnav/server_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "bridges/spnav/socket_path.h"

namespace spcball::spnav {
namespace {

using Clock = std::chrono::steady_clock;

// How long the server has to answer. It answers at once; this bounds a hang.
constexpr std::chrono::seconds kReplyTimeout{5};
constexpr std::chrono::milliseconds kReplyPoll{100};

}  // namespace

ServerConnection::ServerConnection(const std::string& socketPath)
    : fd_(connectToServer(socketPath)) {
  const std::uint32_t change = wire::kRequestTag | wire::kChangeProtocol | 1;
  if (!sendAll(&change, sizeof(change))) {
    throw std::runtime_error("the server closed the connection");
  }
  const auto deadline = Clock::now() + kReplyTimeout;
  // A fill() that times out still returns true, so a silent server is polled in 100 ms slices
  // until the deadline.
  while (buffer_.size() < sizeof(change)) {
    if (Clock::now() >= deadline || !fill(kReplyPoll)) {
      // The destructor does not run when a constructor throws, so the descriptor is closed here.
      close();
      throw std::runtime_error("the server did not answer");
    }
  }
  std::uint32_t answer = 0;
  std::memcpy(&answer, buffer_.data(), sizeof(answer));
  // Bytes that arrived behind the answer stay, as the start of the first record.
  buffer_.erase(0, sizeof(answer));
  if (answer != change) {
    close();
    throw std::runtime_error("the server does not speak protocol version 1");
  }
}

ServerConnection::~ServerConnection() {
  close();
}

void ServerConnection::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool ServerConnection::sendAll(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0 && fd_ >= 0) {
    // Without MSG_NOSIGNAL, writing after the server has gone would raise SIGPIPE and by default
    // end the process.
    const ssize_t sent = ::send(fd_, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      close();
      return false;
    }
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return fd_ >= 0;
}

bool ServerConnection::fill(std::chrono::milliseconds wait) {
  if (fd_ < 0) {
    return false;
  }
  pollfd descriptor{fd_, POLLIN, 0};
  const int ready = ::poll(&descriptor, 1, static_cast<int>(wait.count()));
  if (ready <= 0) {
    return ready == 0 || errno == EINTR;
  }
  char chunk[4096];
  const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got > 0) {
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
    return true;
  }
  // End of stream or a real error; buffer_ is kept, so records already received can still be
  // taken.
  close();
  return false;
}

std::optional<wire::Record> ServerConnection::takeRecord() {
  if (!hasRecord()) {
    return std::nullopt;
  }
  wire::Record record;
  std::memcpy(record.data(), buffer_.data(), wire::kRecordSize);
  buffer_.erase(0, wire::kRecordSize);
  return record;
}

}  // namespace spcball::spnav
