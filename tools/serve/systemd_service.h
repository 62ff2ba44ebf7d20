// What `spcball serve` takes from and tells systemd when it runs as a service: the listening
// socket of a socket unit, the clients kept in the service's file descriptor store across a
// restart, readiness, a status line, and the watchdog's keep-alive. Outside systemd (no
// LISTEN_FDS, no NOTIFY_SOCKET) nothing here does anything.
#ifndef TOOLS_SERVE_SYSTEMD_SERVICE_H_
#define TOOLS_SERVE_SYSTEMD_SERVICE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridges/spnav/kept_clients.h"

namespace spcball::tools {

// What systemd passed this process.
struct PassedDescriptors {
  // The socket unit's, made non-blocking; -1 when it passed none.
  int listeningSocket = -1;
  // From the file descriptor store, where a previous process of the service left them.
  std::vector<spnav::KeptConnection> clients;
  // "state-a" and "state-b" (see FileDescriptorStore); -1 for one that did not come.
  std::array<int, 2> stateFiles{-1, -1};
  // The names of stored descriptors that this version does not know, which were closed and
  // removed from the store.
  std::vector<std::string> unknownNames;
};

// Throws spnav::ServeError when what systemd passed cannot be served on: more than one socket of
// the socket unit, or one that is not a listening AF_UNIX stream socket. A stored descriptor of
// a name this version does not know is closed and removed from the store. The variables are
// removed from the environment, so that no child takes the descriptors for its own.
PassedDescriptors takePassedDescriptors();

// Whether systemd listens to this process's notifications, and so keeps its file descriptors.
bool underServiceManager();

// Keeps the clients in the service's file descriptor store, each connection under the name
// "client-ID", and their state in two memory files (as memfd_create makes them) named "state-a"
// and "state-b", written in turn: a process killed while it writes one leaves the other whole.
// systemd holds them through `systemctl restart` and an automatic restart, and lets them go when
// the service stops. Failures are logged once each: the clients stay served, only a restart
// would lose them.
class FileDescriptorStore : public spnav::ClientKeeper {
 public:
  // Takes the state files that came from the store; stores new ones where none came.
  FileDescriptorStore(std::array<int, 2> stateFiles, std::function<void(const std::string&)> log);
  ~FileDescriptorStore() override;
  FileDescriptorStore(const FileDescriptorStore&) = delete;
  FileDescriptorStore& operator=(const FileDescriptorStore&) = delete;

  // The newer of the states that the files held when they came; empty when neither was whole.
  const std::vector<std::byte>& keptState() const { return keptState_; }

  void keep(unsigned id, int fd) override;
  void forget(unsigned id) override;
  void save(std::span<const std::byte> state) override;

 private:
  struct StateFile {
    int fd = -1;
    std::uint64_t sequence = 0;  // of the state it holds; 0: none
  };

  void failedOnce(bool& logged, const std::string& what);

  std::function<void(const std::string&)> log_;
  std::array<StateFile, 2> files_;
  std::vector<std::byte> keptState_;
  std::uint64_t sequence_ = 0;  // the newest state's
  bool keepFailureLogged_ = false;
  bool saveFailureLogged_ = false;
};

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
