#include "bridges/spnav/program_names.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

namespace spcball::spnav {
namespace {

// Longer than any name the kernel keeps in comm.
constexpr std::size_t kLongestName = 4096;

// The longest argument the kernel passes to a program, its NUL included (MAX_ARG_STRLEN, 32
// pages): a first word without its end within this is not the program's argv[0] as it was passed.
constexpr std::size_t kLongestArgument = 32 * 4096;

// The file's bytes up to its first NUL, or up to `longest` bytes; empty when it cannot be read.
std::string startOf(const std::string& path, std::size_t longest) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return text;
  }
  std::array<char, 4096> buffer;
  while (text.size() < longest && text.find('\0') == std::string::npos) {
    const ssize_t got = ::read(fd, buffer.data(), std::min(buffer.size(), longest - text.size()));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::string baseName(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

// Where the link leads; empty when it cannot be read.
std::string targetOf(const std::string& link) {
  std::array<char, PATH_MAX> target;
  const ssize_t size = ::readlink(link.c_str(), target.data(), target.size());
  return size > 0 ? std::string(target.data(), static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

std::vector<std::string> programNamesOf(long pid, const std::string& processFolder) {
  std::vector<std::string> names;
  if (pid <= 0) {
    return names;
  }
  const std::string folder = processFolder + "/" + std::to_string(pid) + "/";
  std::string own = startOf(folder + "comm", kLongestName);
  if (!own.empty() && own.back() == '\n') {
    own.pop_back();
  }
  if (!own.empty()) {
    names.push_back(own);
  }
  const std::string commandLine = startOf(folder + "cmdline", kLongestArgument);
  const std::size_t end = commandLine.find('\0');
  const std::string base = end == std::string::npos && commandLine.size() >= kLongestArgument
                               ? baseName(targetOf(folder + "exe"))
                               : baseName(commandLine.substr(0, end));
  if (!base.empty() && base != own) {
    names.push_back(base);
  }
  return names;
}

std::shared_ptr<const ProcessHold> ProcessHold::ofPeer(int fd, long pid) {
  int pidfd = -1;
  int error = ENOPROTOOPT;
#ifdef SO_PEERPIDFD
  // The process that connected, whatever became of its pid since.
  socklen_t size = sizeof(pidfd);
  error = ::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 ? 0 : errno;
#else
  static_cast<void>(fd);
#endif
  if (error == ENOPROTOOPT) {
    // By its number, where the system has no SO_PEERPIDFD: what runs as that pid now, which
    // is the client's process unless that went between its connect() and its accept().
    pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)) : -1;
    error = pidfd >= 0 ? 0 : pid > 0 ? errno : ESRCH;
  }
  const State state = pidfd >= 0 ? State::kHeld : error == ESRCH ? State::kGone : State::kUnknown;
  return std::shared_ptr<const ProcessHold>(new ProcessHold(pidfd, state));
}

ProcessHold::~ProcessHold() {
  if (pidfd_ >= 0) {
    ::close(pidfd_);
  }
}

bool ProcessHold::running() const {
  if (state_ != State::kHeld) {
    return state_ == State::kUnknown;
  }
  // A pidfd becomes readable when its process has ended.
  pollfd ended{pidfd_, POLLIN, 0};
  return ::poll(&ended, 1, 0) == 0;
}

}  // namespace spcball::spnav
