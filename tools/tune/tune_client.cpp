#include "tools/tune/tune_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "bridges/spnav/socket_path.h"

#include "bridges/spnav/string_pieces.h"

namespace spcball::tools {
namespace {

using Clock = std::chrono::steady_clock;

// How long the server has to answer one request. It answers at once; this bounds a hang.
constexpr std::chrono::seconds kReplyTimeout{5};

using wire::bitsOf;
using wire::floatOf;

wire::Request tagged(std::uint32_t code) {
  wire::Request request;
  request.type = wire::kRequestTag | code;
  return request;
}

}  // namespace

TuneClient::TuneClient(const std::string& socketPath) {
  fd_ = spnav::connectToServer(socketPath);
  const std::uint32_t change = wire::kRequestTag | wire::kChangeProtocol | 1;
  std::uint32_t answer = 0;
  const auto deadline = Clock::now() + kReplyTimeout;
  if (!sendAll(&change, sizeof(change))) {
    throw std::runtime_error("the server closed the connection");
  }
  while (buffer_.size() < sizeof(answer)) {
    if (Clock::now() >= deadline || !fill(std::chrono::milliseconds(100))) {
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("the server did not answer");
    }
  }
  std::memcpy(&answer, buffer_.data(), sizeof(answer));
  buffer_.erase(0, sizeof(answer));
  if (answer != change) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("the server does not speak protocol version 1");
  }
}

TuneClient::~TuneClient() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::optional<uid_t> TuneClient::serverUser() const {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return std::nullopt;
  }
  return credentials.uid;
}

bool TuneClient::sendAll(const void* data, std::size_t size) {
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

bool TuneClient::fill(std::chrono::milliseconds wait) {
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
  ::close(fd_);
  fd_ = -1;
  return false;
}

std::optional<wire::Request> TuneClient::takeRecords(std::uint32_t awaited) {
  while (buffer_.size() >= wire::kRecordSize) {
    wire::Record record;
    std::memcpy(record.data(), buffer_.data(), wire::kRecordSize);
    buffer_.erase(0, wire::kRecordSize);
    const auto kind = static_cast<std::uint32_t>(record[0]);
    if ((kind & wire::kTagMask) == wire::kRequestTag) {
      // What follows the reply (more chunks of a string) waits for the next call.
      if (kind == awaited) {
        return std::bit_cast<wire::Request>(record);
      }
      continue;
    }
    if (record[0] == wire::kDeviceButtonEvent) {
      if (record[1] >= 0 && record[1] < spnav::kButtonCount) {
        pressed_.set(static_cast<std::size_t>(record[1]), record[2] != 0);
        pressSeen_ = pressSeen_ || record[2] != 0;
      }
      continue;
    }
    spnav::Axes axes;
    std::copy(record.begin() + 1, record.begin() + 7, axes.begin());
    if (record[0] == wire::kDeviceMotionEvent) {
      device_ = axes;
    } else if (record[0] == wire::kMotionEvent) {
      shaped_ = axes;
    }
  }
  return std::nullopt;
}

bool TuneClient::receive() {
  while (fill(std::chrono::milliseconds(0)) && buffer_.size() >= wire::kRecordSize) {
    takeRecords(0);
  }
  takeRecords(0);
  if (pressSeen_ && fd_ >= 0) {
    pressSeen_ = false;
    if (const auto global = exchange(tagged(wire::kTuneGetGlobal))) {
      switches_ = global->data[3];
    }
  }
  return fd_ >= 0;
}

std::optional<wire::Request> TuneClient::exchange(const wire::Request& request) {
  if (!sendAll(&request, sizeof(request))) {
    return std::nullopt;
  }
  const auto deadline = Clock::now() + kReplyTimeout;
  for (;;) {
    if (auto reply = takeRecords(request.type)) {
      return reply;
    }
    if (Clock::now() >= deadline || !fill(std::chrono::milliseconds(100))) {
      return std::nullopt;
    }
  }
}

TuneClient::Result TuneClient::status(const std::optional<wire::Request>& reply) const {
  if (!reply) {
    return Result::kConnectionLost;
  }
  const std::int32_t code = reply->data[wire::kStatusWord];
  return code == wire::kSuccess        ? Result::kDone
         : code == wire::kNotPermitted ? Result::kNotPermitted
                                       : Result::kRefused;
}

std::optional<TuneClient::Watched> TuneClient::watch(const std::string& profile) {
  const auto chunks = wire::piecesOf(wire::kRequestTag | wire::kTuneWatch, profile);
  // Every chunk but the last goes unanswered: they are sent, the last one exchanged.
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    if (!sendAll(&chunks[i], sizeof(chunks[i]))) {
      return std::nullopt;
    }
  }
  const auto reply = exchange(chunks.back());
  if (status(reply) != Result::kDone) {
    return std::nullopt;
  }
  Watched watched;
  watched.profileExists = reply->data[0] != 0;
  watched.mayChangeSettings = reply->data[1] != 0;
  const auto global = exchange(tagged(wire::kTuneGetGlobal));
  if (status(global) != Result::kDone) {
    return std::nullopt;
  }
  watched.shaping.sensitivity = floatOf(global->data[0]);
  watched.shaping.fullScale = global->data[1];
  watched.shaping.frame = global->data[2] != 0 ? spnav::Frame::kApplication : spnav::Frame::kDevice;
  switches_ = global->data[3];
  for (int axis = 0; axis < spnav::kAxisCount; ++axis) {
    wire::Request request = tagged(wire::kTuneGetAxis);
    request.data[0] = axis;
    const auto reply = exchange(request);
    if (status(reply) != Result::kDone) {
      return std::nullopt;
    }
    watched.shaping.axisSensitivity[axis] = floatOf(reply->data[1]);
    watched.shaping.deadZone[axis] = reply->data[2];
    watched.shaping.invert[axis] = reply->data[3] != 0;
    watched.shaping.axisMap[axis] = reply->data[4];
  }
  device_.reset();
  shaped_.reset();
  return watched;
}

std::optional<std::string> TuneClient::configFile() {
  auto chunk = exchange(tagged(wire::kTuneConfigFile));
  if (!chunk || chunk->data[wire::kStatusWord] < 0) {
    return std::nullopt;
  }
  int stillToCome = -1;
  std::string text;
  const auto deadline = Clock::now() + kReplyTimeout;
  for (;;) {
    const wire::PieceTaken taken = wire::takePiece(*chunk, text, stillToCome);
    if (taken == wire::PieceTaken::kWhole) {
      return text;
    }
    if (taken == wire::PieceTaken::kOutOfSequence) {
      return std::nullopt;
    }
    chunk.reset();
    while (!chunk) {
      chunk = takeRecords(wire::kRequestTag | wire::kTuneConfigFile);
      if (!chunk && (Clock::now() >= deadline || !fill(std::chrono::milliseconds(100)))) {
        return std::nullopt;
      }
    }
    // One string to a reply: a chunk that starts another is no part of it.
    if ((chunk->data[wire::kStatusWord] & wire::kStringContinued) == 0) {
      return std::nullopt;
    }
  }
}

TuneClient::Result TuneClient::apply(const spnav::Shaping& shaping) {
  wire::Request global = tagged(wire::kTuneSetGlobal);
  global.data[0] = bitsOf(shaping.sensitivity);
  global.data[1] = shaping.fullScale;
  global.data[2] = static_cast<std::int32_t>(shaping.frame);
  if (const Result result = status(exchange(global)); result != Result::kDone) {
    return result;
  }
  for (int axis = 0; axis < spnav::kAxisCount; ++axis) {
    wire::Request request = tagged(wire::kTuneSetAxis);
    request.data[0] = axis;
    request.data[1] = bitsOf(shaping.axisSensitivity[axis]);
    request.data[2] = shaping.deadZone[axis];
    request.data[3] = shaping.invert[axis] ? 1 : 0;
    request.data[4] = shaping.axisMap[axis];
    if (const Result result = status(exchange(request)); result != Result::kDone) {
      return result;
    }
  }
  return status(exchange(tagged(wire::kTuneApply)));
}

TuneClient::Result TuneClient::reload() {
  return status(exchange(tagged(wire::kTuneReload)));
}

}  // namespace spcball::tools
