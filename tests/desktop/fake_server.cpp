/*
 * Plays the server end of a Unix stream socket for one client at a time. After the constructor
 * listens, acceptDesktop has to succeed first: it sets client_, which the focus, chord and hang-up
 * calls then share. Messages are fixed-size structs sent as they lie in memory, and read and send
 * treat a partial transfer as failure.
 */
#include "tests/desktop/fake_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "bridges/spnav/protocol.h"

namespace spcball::desktop::testing {

namespace wire = spnav::wire;
using Clock = std::chrono::steady_clock;

FakeServer::FakeServer(const std::string& path) : path_(path) {
  sockaddr_un address{};
  // The address starts zeroed, so copying at most one byte less than sun_path holds keeps it
  // terminated.
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  // bind refuses a path that already exists, hence the unlink before it.
  if (listening_ < 0 ||
      ::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listening_, 4) != 0) {
    throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
  }
}

FakeServer::~FakeServer() {
  dropClient();
  ::close(listening_);
  ::unlink(path_.c_str());
}

bool FakeServer::read(void* data, std::size_t size, std::chrono::milliseconds timeout) {
  auto* bytes = static_cast<char*>(data);
  const auto deadline = Clock::now() + timeout;
  while (size > 0) {
    // One deadline covers the whole message, however many pieces it comes in. Less than a
    // millisecond left rounds to 0 and fails, and the check keeps a negative wait, which poll
    // takes as endless, from reaching it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd descriptor{client_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    const ssize_t got = ::recv(client_, bytes, size, 0);
    if (got <= 0) {
      return false;
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool FakeServer::send(const void* data, std::size_t size) {
  // MSG_NOSIGNAL makes a closed peer a failed send instead of a SIGPIPE that would end the test.
  return ::send(client_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// `timeout` applies afresh to the accept and to each of the two reads, so the call can last about
// three times as long.
bool FakeServer::acceptDesktop(std::chrono::milliseconds timeout, std::int32_t attachStatus) {
  dropClient();
  pollfd descriptor{listening_, POLLIN, 0};
  if (::poll(&descriptor, 1, static_cast<int>(timeout.count())) <= 0) {
    return false;
  }
  client_ = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
  std::uint32_t change = 0;
  if (client_ < 0 || !read(&change, sizeof(change), timeout) ||
      (change & ~wire::kVersionMask) != (wire::kRequestTag | wire::kChangeProtocol)) {
    return false;
  }
  change = wire::kRequestTag | wire::kChangeProtocol | 1;
  wire::Request attach;
  if (!send(&change, sizeof(change)) || !read(&attach, sizeof(attach), timeout) ||
      attach.type != (wire::kRequestTag | wire::kDesktopAttach)) {
    return false;
  }
  // The request is reused as the reply, so its type goes back unchanged.
  attach.data = {};
  attach.data[0] = attachStatus == wire::kSuccess ? 1 : 0;
  attach.data[wire::kStatusWord] = attachStatus;
  return send(&attach, sizeof(attach));
}

std::optional<std::string> FakeServer::nextFocus(std::chrono::milliseconds timeout) {
  std::string text;
  for (;;) {
    wire::Request chunk;
    if (!read(&chunk, sizeof(chunk), timeout) ||
        chunk.type != (wire::kRequestTag | wire::kDesktopFocus)) {
      return std::nullopt;
    }
    // The status word counts the bytes left, this chunk's included: a text of kStringChunk + 1
    // bytes comes as two chunks, saying kStringChunk + 1 and then 1. Only the last is answered.
    const std::int32_t stillToCome = chunk.data[wire::kStatusWord] & wire::kStringLengthMask;
    const auto count = std::min<std::size_t>(stillToCome, wire::kStringChunk);
    text.append(reinterpret_cast<const char*>(chunk.data.data()), count);
    if (static_cast<std::size_t>(stillToCome) <= wire::kStringChunk) {
      chunk.data = {};
      return send(&chunk, sizeof(chunk)) ? std::optional<std::string>(text) : std::nullopt;
    }
  }
}

bool FakeServer::sendChord(bool press, int button, const std::vector<std::uint32_t>& keys) {
  wire::Record record{};
  record[0] = press ? wire::kChordPress : wire::kChordRelease;
  record[wire::kChordButtonWord] = button;
  // The keys must fit in the record after kChordFirstKeyWord; words not used stay 0.
  record[wire::kChordSizeWord] = static_cast<std::int32_t>(keys.size());
  for (std::size_t key = 0; key < keys.size(); ++key) {
    record[wire::kChordFirstKeyWord + key] = static_cast<std::int32_t>(keys[key]);
  }
  return send(record.data(), wire::kRecordSize);
}

void FakeServer::dropClient() {
  if (client_ >= 0) {
    ::close(client_);
    client_ = -1;
  }
}

bool FakeServer::clientGone(std::chrono::milliseconds timeout) {
  char byte = 0;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd descriptor{client_, POLLIN, 0};
    // Bytes that arrive while waiting are read and dropped, so a focus sent meanwhile is lost to
    // nextFocus.
    if (::poll(&descriptor, 1, 50) > 0 && ::recv(client_, &byte, 1, 0) <= 0) {
      return true;
    }
  }
  return false;
}

}  // namespace spcball::desktop::testing
