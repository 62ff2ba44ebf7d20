/*
 * Decides which Unix socket path to use, connects a client to one, and creates or adopts the
 * server's listening socket. On the server's side the path from chooseSocketPath goes to
 * ListeningSocket, which removes a stale socket file, binds, listens, and remembers the new file's
 * device and inode so that its destructor deletes no other file. On the client's side
 * clientSocketCandidates lists the paths to try and connectToServer tries one. Server-side
 * failures are thrown as ServeError, those of connectToServer as std::runtime_error.
 */
#include "bridges/spnav/socket_path.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace spcball::spnav {
namespace {

constexpr int kBacklog = 64;

// Keeps an unset variable (nothing) apart from an empty one (an empty string). The text is copied
// because a later change to the environment may invalidate getenv's pointer.
std::optional<std::string> environmentText(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

// An empty variable counts as not set, so `SPNAV_SOCKET=` does not select an empty path.
bool isSet(const std::optional<std::string>& text) {
  return text && !text->empty();
}

std::string reason(int error) {
  return std::strerror(error);
}

// A path that is too long is refused, since a shortened one would name a different file. The
// strict limit keeps one byte for the terminating zero, which the zeroed structure already
// supplies.
sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    throw ServeError("socket path " + path + " is too long: at most " +
                     std::to_string(sizeof(address.sun_path) - 1) + " bytes");
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Owns one descriptor and closes it on every way out, including the throws below. release() hands
// it over and leaves -1 behind, which the destructor skips; moving works the same way.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Serves both the probe and the listener. Being non-blocking, the probe's connect cannot hang on a
// server whose backlog is full.
Descriptor newSocket(const std::string& path) {
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) {
    throw ServeError("cannot create a socket for " + path + ": " + reason(errno));
  }
  return socket;
}

// Whether a server accepts connections at `path`, a socket file. A full backlog still means a
// live server.
bool someoneListens(const std::string& path, const sockaddr_un& address) {
  Descriptor probe = newSocket(path);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    return true;
  }
  const int error = errno;
  // A refusal shows that the file is there but nobody listens, the one answer that lets
  // clearThePath delete it. Errors such as a missing permission prove nothing, so they throw and
  // the file stays.
  if (error == ECONNREFUSED) {
    return false;
  }
  if (error == EAGAIN || error == EINPROGRESS) {
    return true;
  }
  throw ServeError("cannot tell whether a server listens at " + path + ": " + reason(error));
}

// bind() fails when the path exists, so a leftover file has to go first. lstat judges a symbolic
// link itself and not its target, so a link counts as "not a socket" and is kept.
void clearThePath(const std::string& path, const sockaddr_un& address) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      return;
    }
    throw ServeError("cannot examine " + path + ": " + reason(errno));
  }
  if (!S_ISSOCK(status.st_mode)) {
    throw ServeError(path + " exists and is not a socket; it is left alone: remove it or choose " +
                     "another path");
  }
  if (someoneListens(path, address)) {
    throw ServeError("another server is running at " + path);
  }
  // If the file vanished since the probe, the path is free all the same, so ENOENT is no failure.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw ServeError("cannot replace the stale socket " + path + ": " + reason(errno));
  }
}

// "spnav.sock" gives ".", "/spnav.sock" gives "/", and "/run/app/spnav.sock" gives "/run/app".
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<std::string> directoryWarning(const std::string& path) {
  const std::string directory = directoryOf(path);
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0) {
    return std::nullopt;
  }
  // With the sticky bit, other users cannot remove a file they do not own, so mode 1777 brings no
  // warning while 0775 does. A directory that cannot be examined brings none either, as this is
  // advice and not a condition for serving.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0) {
    return std::nullopt;
  }
  return "warning: " + directory + " may be written by other users and has no sticky bit: " +
         "they can remove or replace the socket " + path + "; choose a private directory " +
         "(such as $XDG_RUNTIME_DIR) for it";
}

}  // namespace

SocketPathSources SocketPathSources::fromEnvironment(std::optional<std::string> requested) {
  SocketPathSources sources;
  sources.requested = std::move(requested);
  sources.spnavSocket = environmentText("SPNAV_SOCKET");
  sources.runtimeDirectory = environmentText("XDG_RUNTIME_DIR");
  sources.root = ::geteuid() == 0;
  return sources;
}

// A requested path, even an empty one, or else a set SPNAV_SOCKET is the sole candidate, so a
// client told where to go does not end up at another server. Otherwise the default path comes
// first, followed by the one in the runtime directory unless the user is root, matching where
// chooseSocketPath puts a server.
std::vector<std::string> clientSocketCandidates(const SocketPathSources& sources) {
  if (sources.requested) {
    return {*sources.requested};
  }
  if (isSet(sources.spnavSocket)) {
    return {*sources.spnavSocket};
  }
  std::vector<std::string> paths{kDefaultSocketPath};
  if (isSet(sources.runtimeDirectory) && !sources.root) {
    paths.push_back(*sources.runtimeDirectory + "/spnav.sock");
  }
  return paths;
}

// The descriptor returned is blocking, unlike those from newSocket, and the caller has to close
// it.
int connectToServer(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    throw std::runtime_error("the socket path is too long");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // Saved first because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::strerror(error));
  }
  return fd;
}

// The order is the request, SPNAV_SOCKET, the default path for root, then the runtime directory.
// Root is decided before XDG_RUNTIME_DIR is read, so its server lands on the path that clients of
// every user try by default.
std::string chooseSocketPath(const SocketPathSources& sources) {
  if (isSet(sources.requested)) {
    return *sources.requested;
  }
  if (isSet(sources.spnavSocket)) {
    return *sources.spnavSocket;
  }
  if (sources.root) {
    return kDefaultSocketPath;
  }
  if (!isSet(sources.runtimeDirectory)) {
    throw ServeError(
        "no socket path: XDG_RUNTIME_DIR is not set; pass --socket PATH or set SPNAV_SOCKET");
  }
  const std::string& directory = *sources.runtimeDirectory;
  // front() and back() need a non-empty string, which the isSet test above ensures. A relative
  // directory would make the path depend on where the server was started.
  if (directory.front() != '/') {
    throw ServeError("no socket path: XDG_RUNTIME_DIR (" + directory +
                     ") is not an absolute path; pass --socket PATH or set SPNAV_SOCKET");
  }
  return directory + (directory.back() == '/' ? "" : "/") + "spnav.sock";
}

// Compares the text alone, so another spelling of the same file, such as one with a doubled slash,
// gives false.
bool clientsFindByDefault(std::string_view path) {
  return path == kDefaultSocketPath || path == "/var/run/spnav.sock";
}

// Reads one to four octal digits: "660" gives 6 * 64 + 6 * 8 + 0 = 432, which is 0660. "1777" has
// valid digits but exceeds 0777 and is refused.
std::optional<mode_t> parseSocketMode(std::string_view text) {
  if (text.empty() || text.size() > 4) {
    return std::nullopt;
  }
  mode_t mode = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '7') {
      return std::nullopt;
    }
    mode = mode * 8 + static_cast<mode_t>(digit - '0');
  }
  if (mode > 0777) {
    return std::nullopt;
  }
  return mode;
}

ListeningSocket::ListeningSocket(const std::string& path, mode_t mode) : path_(path) {
  if (path.empty()) {
    throw ServeError("the socket path is empty");
  }
  if ((mode & ~static_cast<mode_t>(0777)) != 0) {
    throw ServeError("socket mode " + std::to_string(mode) + " has bits beyond 0777");
  }
  const sockaddr_un address = addressOf(path);
  clearThePath(path, address);

  Descriptor socket = newSocket(path);
  // The socket file gets its mode as bind() creates it. Setting it afterwards by path would
  // follow whatever anyone who may write the directory put there in the meantime. The mask is
  // the process's: nothing else here creates files while it is narrowed.
  const mode_t previousMask = ::umask(~mode & 0777);
  // For mode 0660 the mask is 0117, which leaves 0660 of the 0777 that bind() starts from.
  const int bound =
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // Taken at once, so that restoring the mask cannot disturb the error reported below.
  const int bindError = errno;
  ::umask(previousMask);
  if (bound != 0) {
    // clearThePath left the path free, so a file found here appeared between that check and
    // bind().
    if (bindError == EADDRINUSE) {
      throw ServeError("another server took " + path + " just now");
    }
    throw ServeError("cannot create the socket " + path + ": " + reason(bindError));
  }
  struct stat status {};
  // Besides checking the file, this fills in the device and inode that the destructor later
  // compares.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
    throw ServeError("the socket " + path + " was replaced as soon as it was made; " +
                     "is someone else writing to " + directoryOf(path) + "?");
  }
  if (::listen(socket.get(), kBacklog) != 0) {
    const int error = errno;
    ::unlink(path.c_str());  // ours: a socket, checked just now
    throw ServeError("cannot listen on " + path + ": " + reason(error));
  }
  // Ownership moves only after every check has passed. Until release(), a throw closes the
  // descriptor through `socket`, because the destructor does not run for an object whose
  // constructor threw.
  device_ = status.st_dev;
  inode_ = status.st_ino;
  fd_ = socket.release();
  warning_ = directoryWarning(path);
  createdPath_ = true;
}

// Takes over a descriptor that is already open and will close it. path_ stays unassigned when the
// socket has no name or is not a Unix one, and becomes empty for an abstract name, which starts
// with a zero byte.
ListeningSocket::ListeningSocket(Passed passed) : fd_(passed.descriptor) {
  sockaddr_un address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      address.sun_family == AF_UNIX && length > offsetof(sockaddr_un, sun_path)) {
    const std::size_t size = length - offsetof(sockaddr_un, sun_path);
    // The kernel's length may not include a terminating zero, so the search for one stops at that
    // length.
    path_.assign(address.sun_path, ::strnlen(address.sun_path, size));
  }
}

// The file is deleted only if this object created it and the path still leads to the same device
// and inode. If another server has since put its own socket there, that one stays.
ListeningSocket::~ListeningSocket() {
  struct stat status {};
  if (createdPath_ && ::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ &&
      status.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
}

}  // namespace spcball::spnav
