#include "tools/serve/systemd_service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bridges/spnav/socket_path.h"

namespace spcball::tools {
namespace {

void notify(const std::string& state) {
  // Unset: not run by systemd. A failure to tell it is no reason to stop serving.
  static_cast<void>(sd_notify(0, state.c_str()));
}

}  // namespace

int takePassedSocket() {
  const int count = sd_listen_fds(1);
  if (count < 0) {
    throw spnav::ServeError(std::string("cannot take the socket systemd passed: ") +
                            std::strerror(-count));
  }
  if (count == 0) {
    return -1;
  }
  if (count > 1) {
    throw spnav::ServeError("systemd passed " + std::to_string(count) +
                            " sockets; the socket unit must have exactly one ListenStream");
  }
  const int fd = SD_LISTEN_FDS_START;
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
  return fd;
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
