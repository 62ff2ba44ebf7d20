#include "tools/desktop/desktop_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "bridges/spnav/socket_path.h"

namespace spcball::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// How long the server has to answer. It answers at once; this bounds a hang.
constexpr std::chrono::seconds kReplyTimeout{5};

wire::Request tagged(std::uint32_t code) {
  wire::Request request;
  request.type = wire::kRequestTag | code;
  return request;
}

std::optional<Chord> chordOf(const wire::Record& record) {
  if (record[0] != wire::kChordPress && record[0] != wire::kChordRelease) {
    return std::nullopt;
  }
  const std::int32_t count = record[wire::kChordSizeWord];
  if (count < 1 || count > static_cast<std::int32_t>(wire::kMaxChordKeys)) {
    return std::nullopt;
  }
  Chord chord;
  chord.press = record[0] == wire::kChordPress;
  chord.button = record[wire::kChordButtonWord];
  for (std::int32_t key = 0; key < count; ++key) {
    chord.keys.push_back(static_cast<KeySym>(record[wire::kChordFirstKeyWord + key]));
  }
  return chord;
}

}  // namespace

DesktopClient::DesktopClient(const std::string& socketPath) {
  fd_ = spnav::connectToServer(socketPath);
  const std::uint32_t change = wire::kRequestTag | wire::kChangeProtocol | 1;
  if (!sendAll(&change, sizeof(change))) {
    throw std::runtime_error("the server closed the connection");
  }
  const auto deadline = Clock::now() + kReplyTimeout;
  while (buffer_.size() < sizeof(change)) {
    if (Clock::now() >= deadline || !fill(100)) {
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("the server did not answer");
    }
  }
  std::uint32_t answer = 0;
  std::memcpy(&answer, buffer_.data(), sizeof(answer));
  buffer_.erase(0, sizeof(answer));
  if (answer != change) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("the server does not speak protocol version 1");
  }
}

DesktopClient::~DesktopClient() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool DesktopClient::sendAll(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0 && fd_ >= 0) {
    const ssize_t sent = ::send(fd_, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return fd_ >= 0;
}

bool DesktopClient::fill(int waitMs) {
  if (fd_ < 0) {
    return false;
  }
  pollfd descriptor{fd_, POLLIN, 0};
  const int ready = ::poll(&descriptor, 1, waitMs);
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
  ::close(fd_);
  fd_ = -1;
  return false;
}

std::optional<wire::Request> DesktopClient::take(std::vector<Chord>& chords,
                                                 std::uint32_t awaited) {
  while (buffer_.size() >= wire::kRecordSize) {
    wire::Record record;
    std::memcpy(record.data(), buffer_.data(), wire::kRecordSize);
    buffer_.erase(0, wire::kRecordSize);
    const auto kind = static_cast<std::uint32_t>(record[0]);
    if (kind == awaited) {
      return std::bit_cast<wire::Request>(record);
    }
    if (kind == (wire::kRequestTag | wire::kDesktopFocus)) {
      const auto reply = std::bit_cast<wire::Request>(record);
      if (reply.data[wire::kStatusWord] >= 0) {
        profileApplies_ = reply.data[0] != 0;
      }
    } else if (auto chord = chordOf(record)) {
      chords.push_back(std::move(*chord));
    }
  }
  return std::nullopt;
}

DesktopClient::Attach DesktopClient::attach() {
  const wire::Request request = tagged(wire::kDesktopAttach);
  if (!sendAll(&request, sizeof(request))) {
    return Attach::kConnectionLost;
  }
  const auto deadline = Clock::now() + kReplyTimeout;
  for (;;) {
    if (const auto reply = take(early_, request.type)) {
      if (reply->data[wire::kStatusWord] == wire::kNotPermitted) {
        return Attach::kNotPermitted;
      }
      return reply->data[wire::kStatusWord] == wire::kSuccess && reply->data[0] == 1
                 ? Attach::kAttached
                 : Attach::kNotUnderstood;
    }
    if (!fill(100)) {
      return Attach::kConnectionLost;
    }
    if (Clock::now() >= deadline) {
      return Attach::kNotUnderstood;
    }
  }
}

bool DesktopClient::sendFocus(const std::string& focus) {
  wire::Request chunk = tagged(wire::kDesktopFocus);
  std::size_t offset = 0;
  do {
    chunk.data = {};
    const std::size_t count = std::min(wire::kStringChunk, focus.size() - offset);
    std::memcpy(chunk.data.data(), focus.data() + offset, count);
    const auto stillToCome = static_cast<std::int32_t>(focus.size() - offset);
    chunk.data[wire::kStatusWord] =
        offset == 0 ? stillToCome : stillToCome | wire::kStringContinued;
    offset += count;
    if (!sendAll(&chunk, sizeof(chunk))) {
      return false;
    }
  } while (offset < focus.size());
  return true;
}

bool DesktopClient::receive(std::vector<Chord>& chords) {
  chords = std::move(early_);
  early_.clear();
  bool open = true;
  do {
    open = fill(0);
    take(chords, 0);
  } while (open && buffer_.size() >= wire::kRecordSize);
  return open;
}

}  // namespace spcball::desktop
