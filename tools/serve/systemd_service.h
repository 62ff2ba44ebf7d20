// What `spcball serve` takes from and tells systemd when it runs as a service: the listening
// socket of a socket unit, readiness, a status line, and the watchdog's keep-alive. Outside
// systemd (no LISTEN_FDS, no NOTIFY_SOCKET) nothing here does anything.
#ifndef TOOLS_SERVE_SYSTEMD_SERVICE_H_
#define TOOLS_SERVE_SYSTEMD_SERVICE_H_

#include <chrono>
#include <optional>
#include <string>

namespace spcball::tools {

// The listening socket that systemd passed this process, made non-blocking, or -1 when it
// passed none. Throws spnav::ServeError when what it passed cannot be served on: more than one
// socket, or one that is not a listening AF_UNIX stream socket. The variables are removed from
// the environment, so that no child takes the socket for its own.
int takePassedSocket();

// The server listens: applications may connect, while the device may still be coming up.
void notifyReady();
// A reload begins; notifyReady() tells that it is over.
void notifyReloading();
void notifyStopping();
// One line for `systemctl status`, e.g. "up: /dev/ttyUSB0, 9600 bit/s".
void notifyStatus(const std::string& status);
void notifyWatchdog();

// How often to send notifyWatchdog(): half the unit's WatchdogSec, or nothing when it has none.
std::optional<std::chrono::milliseconds> watchdogInterval();

}  // namespace spcball::tools

#endif  // TOOLS_SERVE_SYSTEMD_SERVICE_H_
