#include "sim/terminal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "sim/line_pacer.h"

namespace spcball::sim {
namespace {

std::string failure(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The group that owns serial ports on Debian.
constexpr const char* kSerialPortGroup = "dialout";

bool openToSerialPortGroup(int slave, std::string& error) {
  std::vector<char> buffer(65536);
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(kSerialPortGroup, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    error = std::string("there is no group ") + kSerialPortGroup + " to give the terminal to";
    return false;
  }
  if (::fchown(slave, static_cast<uid_t>(-1), entry.gr_gid) != 0 || ::fchmod(slave, 0660) != 0) {
    error = failure("cannot give the terminal to the group dialout") +
            " (only root or a member of dialout may)";
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<PseudoTerminal> PseudoTerminal::open(std::string& error, bool asSerialPort) {
  std::unique_ptr<PseudoTerminal> terminal(new PseudoTerminal());
  terminal->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (terminal->master_ < 0) {
    error = failure("cannot open a pseudo-terminal");
    return nullptr;
  }
  char name[128];
  if (::grantpt(terminal->master_) != 0 || ::unlockpt(terminal->master_) != 0 ||
      ::ptsname_r(terminal->master_, name, sizeof name) != 0) {
    error = failure("cannot unlock the pseudo-terminal");
    return nullptr;
  }
  terminal->slavePath_ = name;

  // Open for writing only, so that a host looking for programs that read its port (and would
  // take the device's replies) does not count the device itself.
  terminal->ownSlave_ = ::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (terminal->ownSlave_ < 0) {
    error = failure("cannot open the pseudo-terminal's slave");
    return nullptr;
  }
  if (asSerialPort && !openToSerialPortGroup(terminal->ownSlave_, error)) {
    return nullptr;
  }
  termios settings{};
  if (::tcgetattr(terminal->ownSlave_, &settings) != 0) {
    error = failure("cannot read the pseudo-terminal's settings");
    return nullptr;
  }
  ::cfmakeraw(&settings);
  ::cfsetispeed(&settings, B9600);
  ::cfsetospeed(&settings, B9600);
  if (::tcsetattr(terminal->ownSlave_, TCSANOW, &settings) != 0) {
    error = failure("cannot set up the pseudo-terminal");
    return nullptr;
  }

  // Without the watch the device still works; it just cannot tell that a host went away.
  terminal->closeWatch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (terminal->closeWatch_ >= 0 &&
      ::inotify_add_watch(terminal->closeWatch_, name, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    ::close(terminal->closeWatch_);
    terminal->closeWatch_ = -1;
  }
  return terminal;
}

PseudoTerminal::~PseudoTerminal() {
  for (int fd : {closeWatch_, ownSlave_, master_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

bool PseudoTerminal::takeHostClosed() {
  if (closeWatch_ < 0) {
    return false;
  }
  bool closed = false;
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t count = ::read(closeWatch_, events, sizeof events);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      // A port leaves exclusive mode at its last close. This terminal is never closed for good
      // while the device keeps its own slave open, so a host that could not undo its exclusive
      // mode (one killed by SIGKILL) would otherwise lock every later host out.
      if (closed) {
        ::ioctl(ownSlave_, TIOCNXCL);
      }
      return closed;
    }
    for (ssize_t at = 0; at < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      closed = closed || (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void PseudoTerminal::discardUnread() {
  ::tcflush(ownSlave_, TCIFLUSH);
}

int PseudoTerminal::bitRate() const {
  termios settings{};
  if (::tcgetattr(ownSlave_, &settings) != 0) {
    return 0;
  }
  return bitRateOf(::cfgetospeed(&settings));
}

}  // namespace spcball::sim
