#include "tools/serve/systemd_service.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "bridges/spnav/socket_path.h"

namespace spcball::tools {
namespace {

void notify(const std::string& state) {
  // Unset: not run by systemd. A failure to tell it is no reason to stop serving.
  static_cast<void>(sd_notify(0, state.c_str()));
}

}  // namespace

namespace {

constexpr std::string_view kClientPrefix = "client-";
constexpr std::string_view kStatePrefix = "state-";
constexpr std::array<const char*, 2> kStateNames = {"state-a", "state-b"};

// The client's id in a name that kClientPrefix begins.
std::optional<unsigned> clientIdIn(std::string_view name) {
  const std::string_view digits = name.substr(kClientPrefix.size());
  unsigned id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size() || id == 0) {
    return std::nullopt;
  }
  return id;
}

struct NamesFree {
  void operator()(char** names) const {
    for (char** name = names; *name != nullptr; ++name) {
      std::free(*name);
    }
    std::free(names);
  }
};

// The name systemd gives a socket unit's descriptor: its FileDescriptorName=, by default the
// unit's name; "unknown" (or nothing) from a systemd that passes no names.
bool isSocketUnitName(std::string_view name) {
  return name.empty() || name == "unknown" || name.ends_with(".socket");
}

// A socket unit's descriptor under a FileDescriptorName= of its own, told apart from what a
// service stores: the service stores no listening socket.
bool isListeningSocket(int fd) {
  return sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) > 0;
}

void letGoOf(int fd, std::string_view name) {
  static_cast<void>(sd_notify(0, ("FDSTOREREMOVE=1\nFDNAME=" + std::string(name)).c_str()));
  ::close(fd);
}

void useListeningSocket(int fd) {
  if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    throw spnav::ServeError(
        "systemd passed a socket that is not a listening Unix stream socket; the socket unit "
        "needs ListenStream=PATH");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw spnav::ServeError(std::string("cannot use the socket systemd passed: ") +
                            std::strerror(errno));
  }
}

}  // namespace

PassedDescriptors takePassedDescriptors() {
  char** givenNames = nullptr;
  const int count = sd_listen_fds_with_names(1, &givenNames);
  if (count < 0) {
    throw spnav::ServeError(std::string("cannot take the socket systemd passed: ") +
                            std::strerror(-count));
  }
  const std::unique_ptr<char*, NamesFree> names(givenNames);
  PassedDescriptors passed;
  std::vector<int> sockets;
  for (int i = 0; i < count; ++i) {
    const int fd = SD_LISTEN_FDS_START + i;
    const std::string_view name = names ? names.get()[i] : "";
    if (name.starts_with(kClientPrefix) && clientIdIn(name)) {
      passed.clients.push_back({*clientIdIn(name), fd});
    } else if (name == kStateNames[0] || name == kStateNames[1]) {
      passed.stateFiles[name == kStateNames[0] ? 0 : 1] = fd;
    } else if (name.starts_with(kClientPrefix) || name.starts_with(kStatePrefix)) {
      // Left by a version that knew more: let go of, or a client would never see its end.
      letGoOf(fd, name);
    } else if (isSocketUnitName(name) || isListeningSocket(fd)) {
      sockets.push_back(fd);
    } else {
      // Stored by another version, earlier or later: kept, it would come back at every start.
      letGoOf(fd, name);
      passed.unknownNames.emplace_back(name);
    }
  }
  if (sockets.size() > 1) {
    throw spnav::ServeError("systemd passed " + std::to_string(sockets.size()) +
                            " sockets; the socket unit must have exactly one ListenStream");
  }
  if (!sockets.empty()) {
    useListeningSocket(sockets.front());
    passed.listeningSocket = sockets.front();
  }
  return passed;
}

bool underServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

namespace {

// Before each state in its file: which it is, how long, and a checksum of both and the state,
// so that a state half written when the process was killed is known for what it is.
struct StateHeader {
  std::uint64_t sequence = 0;
  std::uint64_t size = 0;
  std::uint64_t checksum = 0;
};

// A state larger than this is taken for garbage (the most clients, each with a full queue, need
// far less).
constexpr std::uint64_t kLargestState = 64 << 20;

// FNV-1a.
std::uint64_t checksumOf(std::uint64_t sequence, std::span<const std::byte> state) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  const auto add = [&hash](std::byte byte) {
    hash = (hash ^ static_cast<std::uint64_t>(byte)) * 0x100000001b3u;
  };
  for (const std::byte byte : std::as_bytes(std::span(&sequence, 1))) {
    add(byte);
  }
  for (const std::byte byte : state) {
    add(byte);
  }
  return hash;
}

// The state in the file, when it is whole.
std::optional<std::vector<std::byte>> readState(int fd, std::uint64_t& sequence) {
  StateHeader header;
  if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      header.sequence == 0 || header.size > kLargestState) {
    return std::nullopt;
  }
  std::vector<std::byte> state(header.size);
  if (::pread(fd, state.data(), state.size(), sizeof header) !=
          static_cast<ssize_t>(state.size()) ||
      checksumOf(header.sequence, state) != header.checksum) {
    return std::nullopt;
  }
  sequence = header.sequence;
  return state;
}

bool writeAll(int fd, const void* data, std::size_t size, off_t offset) {
  const auto* bytes = static_cast<const std::byte*>(data);
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, bytes, size, offset);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
    offset += written;
  }
  return true;
}

// Linux 6.3 and later warn about a memory file that might be made executable, unless it is
// sealed against it; earlier ones do not know the flag.
constexpr unsigned kNoExecSeal = 0x0008u;

int makeStateFile() {
  const int fd = ::memfd_create("spcball-clients", MFD_CLOEXEC | kNoExecSeal);
  if (fd >= 0 || errno != EINVAL) {
    return fd;
  }
  return ::memfd_create("spcball-clients", MFD_CLOEXEC);
}

}  // namespace

FileDescriptorStore::FileDescriptorStore(std::array<int, 2> stateFiles,
                                         std::function<void(const std::string&)> log)
    : log_(std::move(log)) {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    StateFile& file = files_[i];
    file.fd = stateFiles[i];
    if (file.fd >= 0) {
      if (auto state = readState(file.fd, file.sequence); state && file.sequence > sequence_) {
        sequence_ = file.sequence;
        keptState_ = std::move(*state);
      }
      continue;
    }
    file.fd = makeStateFile();
    if (file.fd < 0) {
      failedOnce(saveFailureLogged_, std::string("cannot make a file for the clients' state (") +
                                         std::strerror(errno) +
                                         "): after a restart, they are served with default "
                                         "settings");
      continue;
    }
    int fd = file.fd;
    const std::string message = std::string("FDSTORE=1\nFDNAME=") + kStateNames[i];
    if (const int result = sd_pid_notify_with_fds(0, 0, message.c_str(), &fd, 1); result < 0) {
      failedOnce(
          saveFailureLogged_,
          std::string("cannot keep the clients' state in systemd's file descriptor store (") +
              std::strerror(-result) +
              "): after a restart, they are served with default "
              "settings");
    }
  }
}

FileDescriptorStore::~FileDescriptorStore() {
  for (const StateFile& file : files_) {
    if (file.fd >= 0) {
      ::close(file.fd);
    }
  }
}

void FileDescriptorStore::failedOnce(bool& logged, const std::string& what) {
  if (!logged) {
    logged = true;
    log_(what);
  }
}

void FileDescriptorStore::keep(unsigned id, int fd) {
  const std::string message =
      "FDSTORE=1\nFDNAME=" + std::string(kClientPrefix) + std::to_string(id);
  if (const int result = sd_pid_notify_with_fds(0, 0, message.c_str(), &fd, 1); result < 0) {
    failedOnce(keepFailureLogged_,
               std::string("cannot keep clients in systemd's file descriptor store (") +
                   std::strerror(-result) + "): a restart disconnects them");
  }
}

void FileDescriptorStore::forget(unsigned id) {
  notify("FDSTOREREMOVE=1\nFDNAME=" + std::string(kClientPrefix) + std::to_string(id));
}

void FileDescriptorStore::save(std::span<const std::byte> state) {
  // Over the older state, so that the newer stays whole until this one is.
  StateFile* older = files_[0].sequence <= files_[1].sequence ? &files_[0] : &files_[1];
  StateFile& file = older->fd >= 0 ? *older : files_[older == &files_[0] ? 1 : 0];
  if (file.fd < 0) {
    return;
  }
  StateHeader header;
  header.sequence = ++sequence_;
  header.size = state.size();
  header.checksum = checksumOf(header.sequence, state);
  if (!writeAll(file.fd, state.data(), state.size(), sizeof header) ||
      !writeAll(file.fd, &header, sizeof header, 0)) {
    failedOnce(saveFailureLogged_, std::string("cannot save the clients' state (") +
                                       std::strerror(errno) +
                                       "): after a restart, they may be served with older "
                                       "settings");
    return;
  }
  file.sequence = header.sequence;
}

void notifyReady() {
  notify("READY=1");
}

void notifyReloading() {
  notify("RELOADING=1");
}

void notifyStopping() {
  notify("STOPPING=1");
}

void notifyStatus(const std::string& status) {
  notify("STATUS=" + status);
}

void notifyWatchdog() {
  notify("WATCHDOG=1");
}

std::optional<std::chrono::milliseconds> watchdogInterval() {
  std::uint64_t microseconds = 0;
  if (sd_watchdog_enabled(0, &microseconds) <= 0 || microseconds == 0) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::max<std::uint64_t>(microseconds / 2000, 1));
}

}  // namespace spcball::tools
