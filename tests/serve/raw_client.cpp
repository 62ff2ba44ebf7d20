/*
 * Gives tests a blocking client that speaks the wire protocol over a Unix stream socket.
 * Everything sent passes through send() and nearly everything received through read(), which hide
 * partial transfers; words, records, requests and texts are built on those two. The stream has one
 * reading position and replies are not matched to requests, so a caller must read pending events
 * before it expects an answer. After construction, failures and timeouts come back as false, an
 * empty optional or a short list.
 */
#include "tests/serve/raw_client.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/wait_until.h"

namespace spcball::spnav::testing {
using spcball::testing::Deadline;

RawClient::RawClient(const std::string& path) {
  // Close-on-exec keeps the descriptor out of programs started later; a copy there would hold the
  // connection open after this client closes its own.
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The last byte is left out of the copy and stays zero from the initialisation, so the path is
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // Saved first because close() may overwrite errno. The close is needed here since no
    // destructor runs for an object whose constructor throws.
    const int error = errno;
    ::close(fd_);
    throw std::runtime_error("connect to " + path + ": " + std::strerror(error));
  }
}

RawClient::~RawClient() {
  ::close(fd_);
}

// A stream socket may accept only part of the data, so this loops until all is gone. False can
// therefore mean that part of a message was sent.
bool RawClient::send(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::byte*>(data);
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a server that has closed would raise SIGPIPE and end the
    // test process instead of returning an error.
    const ssize_t sent = ::send(fd_, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// One deadline covers the whole read, however many pieces it arrives in. Bytes taken before a
// failure are gone from the stream, so after false the next read may begin in the middle of a
// record.
bool RawClient::read(void* data, std::size_t size, std::chrono::milliseconds timeout) {
  const Deadline deadline(timeout);
  auto* bytes = static_cast<std::byte*>(data);
  while (size > 0) {
    pollfd descriptor{fd_, POLLIN, 0};
    if (::poll(&descriptor, 1, deadline.pollTimeout()) <= 0) {
      return false;
    }
    const ssize_t got = ::recv(fd_, bytes, size, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Zero means the server closed the connection before the requested size was complete.
    if (got <= 0) {
      return false;
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::uint32_t> RawClient::readWord(std::chrono::milliseconds timeout) {
  std::uint32_t word = 0;
  if (!read(&word, sizeof(word), timeout)) {
    return std::nullopt;
  }
  return word;
}

std::optional<wire::Record> RawClient::readRecord(std::chrono::milliseconds timeout) {
  wire::Record record{};
  if (!read(record.data(), sizeof(record), timeout)) {
    return std::nullopt;
  }
  return record;
}

std::vector<std::string> RawClient::readEvents(std::size_t count, bool withPeriod,
                                               std::chrono::milliseconds timeout) {
  const Deadline deadline(timeout);
  std::vector<std::string> events;
  while (events.size() < count) {
    // Passes on only the time that is left, so waiting for three events takes no longer than
    // waiting for one. On a timeout the events read so far are returned.
    const auto record = readRecord(deadline.left());
    if (!record) {
      break;
    }
    events.push_back(describe(*record, withPeriod));
  }
  return events;
}

// The version shares a word with the tag and the request code, so it must fit within kVersionMask.
// The result is the version the server answered with, which need not be the one asked for.
std::optional<int> RawClient::negotiate(int version) {
  if (!sendWord(wire::kRequestTag | wire::kChangeProtocol | static_cast<std::uint32_t>(version))) {
    return std::nullopt;
  }
  const auto answer = readWord();
  if (!answer || (*answer & ~wire::kVersionMask) != (wire::kRequestTag | wire::kChangeProtocol)) {
    return std::nullopt;
  }
  return static_cast<int>(*answer & wire::kVersionMask);
}

// Returns once the chunks are sent, without reading an answer; a caller that needs the name in
// force must wait for a later reply.
bool RawClient::sendName(const std::string& name) {
  wire::Request chunk;
  chunk.type = wire::kSetName;
  std::size_t offset = 0;
  // The body runs at least once, so an empty name still goes out as one chunk with length 0.
  do {
    // Cleared for each chunk, so a short last one is padded with zeros and not with bytes of the
    // chunk before.
    chunk.data = {};
    const std::size_t count = std::min(wire::kStringChunk, name.size() - offset);
    std::memcpy(chunk.data.data(), name.data() + offset, count);
    // Counts this chunk's own bytes too: a name of kStringChunk + 5 bytes announces kStringChunk +
    // 5, then 5 with the continued flag.
    const auto stillToCome = static_cast<std::int32_t>(name.size() - offset);
    chunk.data[wire::kStatusWord] =
        offset == 0 ? stillToCome : stillToCome | wire::kStringContinued;
    if (!sendRequest(chunk)) {
      return false;
    }
    offset += count;
  } while (offset < name.size());
  return true;
}

std::optional<wire::Request> RawClient::request(std::uint32_t code,
                                                std::array<std::int32_t, 7> data) {
  wire::Request request;
  request.type = wire::kRequestTag | code;
  request.data = data;
  if (!sendRequest(request)) {
    return std::nullopt;
  }
  wire::Request reply;
  if (!read(&reply, sizeof(reply))) {
    return std::nullopt;
  }
  return reply;
}

std::optional<std::string> RawClient::requestText(std::uint32_t code) {
  auto chunk = request(code);
  // The first chunk must carry a non-negative status without the continued flag; otherwise it is a
  // refusal or the middle of some other text.
  if (!chunk || chunk->type != (wire::kRequestTag | code) || chunk->data[wire::kStatusWord] < 0 ||
      (chunk->data[wire::kStatusWord] & wire::kStringContinued) != 0) {
    return std::nullopt;
  }
  std::int32_t stillToCome = chunk->data[wire::kStatusWord] & wire::kStringLengthMask;
  std::string text;
  for (;;) {
    // The last chunk gives only the bytes still due, which keeps its padding out of the text.
    const auto count = std::min<std::size_t>(stillToCome, wire::kStringChunk);
    text.append(reinterpret_cast<const char*>(chunk->data.data()), count);
    stillToCome -= static_cast<std::int32_t>(count);
    if (stillToCome == 0) {
      return text;
    }
    chunk.emplace();
    // Later chunks arrive without a new request. Each must announce exactly the remainder computed
    // here, so a missing or repeated chunk ends in nullopt.
    if (!read(&*chunk, sizeof(*chunk)) ||
        chunk->data[wire::kStatusWord] != (stillToCome | wire::kStringContinued)) {
      return std::nullopt;
    }
  }
}

bool RawClient::waitUntilTaken(std::chrono::milliseconds timeout) {
  bool measured = true;
  const auto taken = [&] {
    int unread = 0;
    // For a Unix socket this counts sent data the server has not yet read. Zero says that the
    // server has read it, not that it has acted on it.
    measured = ::ioctl(fd_, SIOCOUTQ, &unread) == 0;
    // A failed measurement stops the wait at once, and the check of measured after it turns the
    // result into false.
    return !measured || unread == 0;
  };
  return spcball::testing::waitUntil(taken, timeout) && measured;
}

bool RawClient::silentFor(std::chrono::milliseconds quiet) {
  pollfd descriptor{fd_, POLLIN, 0};
  // Only a full timeout counts as silence; arriving data, a closed connection or an error all give
  // false. Nothing is read, so any data stays for the next call.
  return ::poll(&descriptor, 1, static_cast<int>(quiet.count())) == 0;
}

bool RawClient::waitForEnd(std::chrono::milliseconds timeout) {
  const Deadline deadline(timeout);
  std::byte buffer[4096];
  for (;;) {
    pollfd descriptor{fd_, POLLIN, 0};
    if (::poll(&descriptor, 1, deadline.pollTimeout()) <= 0) {
      return false;
    }
    const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
    // An error counts as the end as well: a server that closes with requests still unread makes
    // this side see a reset instead of a plain end of stream. Data received before that is
    // discarded.
    if (got == 0 || (got < 0 && errno != EINTR)) {
      return true;
    }
  }
}

}  // namespace spcball::spnav::testing
