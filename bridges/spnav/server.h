// A libspnav-compatible event server: applications that read six-axis controllers through
// libspnav connect to its AF_UNIX socket and receive the device's motion and button events.
//
// The server runs a thread of its own that accepts clients, reads their requests and waits for
// what a client has to read. The device's thread hands it every driver event with post(), which
// never waits for a client: writes are non-blocking, every client has a bounded queue, a client
// that falls behind loses its oldest motion records (never its button events), and one that stays
// stuck, or whose queue fills with button events and replies, is disconnected.
//
// The clients are written to by whichever of the two threads holds the lock on them, never by
// both at once: by the server's thread in its rounds, and by the device's thread in post() and
// releaseButtons() when it finds that lock free, which saves waking the server's thread for every
// event. The hooks that the clients' traffic calls (ServerOptions::log, the keeper) are called
// the same way, one call at a time (and by the constructor, before the thread starts); those of
// tuning requests (reload, configFile) on the server's thread only.
//
//   spcball::spnav::ServerOptions options;
//   options.socketPath = spcball::spnav::chooseSocketPath(
//       spcball::spnav::SocketPathSources::fromEnvironment(socketOption));
//   spcball::spnav::Server server(std::move(options));  // listening from here on
//   ... device thread: server.post(event, receivedAt); ...
#ifndef BRIDGES_SPNAV_SERVER_H_
#define BRIDGES_SPNAV_SERVER_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridges/spnav/button_map.h"
#include "bridges/spnav/client_keeper.h"
#include "bridges/spnav/desktop_access.h"
#include "bridges/spnav/device_info.h"
#include "bridges/spnav/profiles.h"
#include "bridges/spnav/program_names.h"
#include "bridges/spnav/shaping.h"
#include "bridges/spnav/socket_path.h"
#include "spcball/event.h"

namespace spcball::spnav {

inline constexpr std::size_t kDefaultClientsPerUser = 32;
inline constexpr std::size_t kMaxClients = 128;

struct ServerOptions {
  std::string socketPath;  // see chooseSocketPath
  mode_t socketMode = kDefaultSocketMode;
  // A listening socket to serve on in place of making one at socketPath (which is then unused),
  // e.g. the one systemd passes; the server closes it and leaves its path alone. -1: none.
  int passedSocket = -1;
  DeviceInfo device;
  // For clients without a name, or whose name no profile matches.
  Shaping shaping;
  // Chosen by a client's name, from the record after the name arrives (see profiles.h); for a
  // client that gives none, by the names of its program, learnt once, before its first record
  // or its first request that reads the shaping, whichever comes first.
  std::vector<Profile> profiles;
  // Where those names come from (the peer's pid, as SO_PEERCRED tells it).
  ProgramNames programNames = [](long pid) { return programNamesOf(pid); };
  // More clients than this are accepted and closed at once.
  std::size_t maxClients = kMaxClients;
  // And more than this of one user (by the peer's uid), so that one local user cannot lock the
  // others out.
  std::size_t maxClientsPerUser = kDefaultClientsPerUser;
  // Messages a client's queue holds beyond what its socket buffer takes; at least 64.
  std::size_t clientQueueCapacity = 256;
  // The send buffer asked for each client's socket, in bytes (the kernel doubles it); 0 keeps
  // the system's default. Small, so that a client that stalls for a while does not find seconds
  // of stale motion waiting when it comes back.
  int clientSendBuffer = 8192;
  // How long a new client has to send its first word before it is taken for a version 0 client.
  std::chrono::milliseconds firstWordGrace{500};
  // How long a client may read nothing of what it was given before it is dropped. One that reads
  // at all stays.
  std::chrono::milliseconds stuckTimeout{3000};
  // A client that falls behind gets motion no older than about this: older motion records
  // waiting for it give way to newer ones, and one that reads more slowly than the device sends
  // gets the newest motion record each time it has read the last.
  std::chrono::milliseconds motionLag{100};
  // Where the clients' connections and state are kept while the process restarts, told of every
  // client one call at a time (see above for the thread). Not owned; none when null.
  ClientKeeper* keeper = nullptr;
  // The clients that a previous process kept: served on as if it had never stopped. The server
  // owns their descriptors.
  KeptClients kept;
  // A line when a client connects and one when it goes, the first refusal of each client's bad
  // requests, its first names and their profiles, refusals at a limit: without a line end, one
  // call at a time (see above for the thread). May be empty.
  std::function<void(const std::string&)> log;
  // For `spcball tune` (see tuning.h), called on the server's thread: read the configuration
  // file again as on SIGHUP, and name the file that reads. May be empty.
  std::function<void()> reload;
  std::function<std::string()> configFile;
  // What the buttons do (button_map.h): those mapped to a chord go to the desktop client, those
  // mapped to an action of the server reach no client. By default every button goes to the
  // applications.
  ButtonMaps buttons;
  // Whether a user other than root and the server's own has an active session at a seat, and
  // may attach a desktop client (desktop_access.h).
  SeatCheck atSeat = [](long uid) { return activeAtSeat(uid); };
};

struct ServerStats {
  std::size_t clients = 0;       // connected now
  std::uint64_t accepted = 0;    // connections served since the start
  std::uint64_t turnedAway = 0;  // connections closed at a limit of clients
  // Tries to accept a connection that failed for want of descriptors or memory.
  std::uint64_t acceptFailures = 0;
  std::uint64_t disconnectedStuck = 0;  // clients dropped for not reading
  std::uint64_t droppedMotion = 0;      // motion records dropped for clients that fell behind
  // Button records lost before any client saw them, when the server's thread stopped taking
  // the device's records.
  std::uint64_t droppedButtons = 0;
};

class Server {
 public:
  using Clock = std::chrono::steady_clock;

  // Listens at options.socketPath (or on options.passedSocket) from here on. Throws ServeError when
  // the socket cannot be made (another server, a file in the way, a bad path),
  // std::invalid_argument for invalid shaping, profiles, button maps or queue capacity,
  // std::system_error when the thread cannot start.
  explicit Server(ServerOptions options);
  // stop().
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& socketPath() const;

  // One event as the driver posted it, received at `at` (the read that completed it). Safe from
  // any one thread at a time (the device's); never waits for a client. Events after stop() go
  // nowhere.
  void post(const SpcballEvent& event, Clock::time_point at) noexcept;
  // The device went away: every client gets a release for each button held, so that no
  // application sees one pressed for the whole outage. From the same thread as post().
  void releaseButtons() noexcept;

  // Take effect for requests and events handled from now on. Safe from any thread.
  void setDevice(DeviceInfo device);
  // Every connected client's shaping is chosen anew, before the next record goes out. Throws
  // std::invalid_argument when shapingError() or profilesError() finds a fault; nothing changes
  // then.
  void setShaping(const Shaping& shaping, std::vector<Profile> profiles);
  // Whether a tuning client changed the shaping since the last setShaping(): then the shaping
  // in force is not what setShaping() was last given.
  bool tunedLive() const;
  // The maps apply from the next button on; a button held goes up where it went down. Throws
  // std::invalid_argument when buttonMapError() finds a fault; nothing changes then.
  void setButtons(ButtonMaps buttons);

  ServerStats stats() const;

  // Disconnects every client, stops the thread and removes the socket it made. Safe to call
  // twice.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_SERVER_H_
