// What the parts of the event server share: its state (Server::Impl), the clients it serves and
// the limits more than one part keeps to. server.cpp holds the server's life and its thread's
// rounds; server_admission.cpp accepting and admitting clients; server_kept_clients.cpp the
// clients kept across a restart; server_distribution.cpp the device's records and settings on
// their way to the sessions, and the clients' requests; server_output.cpp writing to the clients
// as they read; server_removal.cpp removing the ones that went. Only these files include it.
#ifndef BRIDGES_SPNAV_SERVER_INTERNAL_H_
#define BRIDGES_SPNAV_SERVER_INTERNAL_H_

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bridges/spnav/server.h"
#include "bridges/spnav/session.h"
#include "bridges/spnav/translator.h"

namespace spcball::spnav {

using Clock = Server::Clock;

// Records waiting between post() and the server's thread. Only a thread that stopped running
// would fill it.
inline constexpr std::size_t kInboxCapacity = 4096;

// Room for the longest string reply (kLongestDeviceText in 24-byte chunks) and then some.
inline constexpr std::size_t kSmallestQueue = 64;

// How often the server's thread looks whether a client it watches has read what it was given.
inline constexpr std::chrono::milliseconds kReadCheck{5};

// What a count of buffers is raised by when one or more may have been added.
inline constexpr int kSeveralBuffers = 2;

inline std::optional<PeerCredentials> credentialsOf(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return std::nullopt;
  }
  return PeerCredentials{credentials.pid, credentials.uid};
}

struct Client {
  Client(int descriptor, unsigned id, std::size_t capacity, const Shaping& shaping,
         PeerCredentials peer, Clock::time_point now)
      : fd(descriptor), session(id, capacity, shaping, peer), connectedAt(now), uid(peer.uid) {}
  Client(int descriptor, Session kept, PeerCredentials peer, Clock::time_point now)
      : fd(descriptor), session(std::move(kept)), connectedAt(now), uid(peer.uid) {}

  int fd;
  Session session;
  Clock::time_point connectedAt;
  // session.changes() when the keeper was last given the state; none yet.
  std::optional<std::uint64_t> savedChanges;
  // Set while the client has not been seen to read everything written to it: when the first of
  // that was written, and the last look that found some of it still unread.
  std::optional<Clock::time_point> writtenSince;
  std::optional<Clock::time_point> seenUnreadAt;
  // Bytes the client has not read yet, when last looked at, and when that last went down.
  int unread = 0;
  // The sends made since the client was last seen to have read everything, counted in the
  // buffers they took in its socket, and whether one of those was freed since the last look.
  int buffersUnread = 0;
  bool bufferFreed = false;
  Clock::time_point lastProgress;
  // Too slow to take more than the present: it gets the newest motion record only. It keeps up
  // again once it reads a write at once and no motion had to give way for that write.
  bool catchingUp = false;
  bool motionGaveWay = false;
  std::uint64_t droppedReported = 0;
  long uid;
  std::string goneBecause;  // set: the client is removed at the end of the round
  bool stuck = false;
};

struct Server::Impl {
  // ---- The server's life and its thread's rounds. ----
  explicit Impl(ServerOptions givenOptions);
  ~Impl();
  void start();
  void stop();
  void signal() noexcept;
  bool watched(int operation, int fd, std::uint32_t events) const;

  // Listens for new clients or pauses, as the pause that a shortage of descriptors asks for
  // begins and ends.
  void listenFor(bool accepting);
  void run();
  int timeout(Clock::time_point now) const;
  void checkDeadlines(Clock::time_point now);

  // ---- Accepting and admitting clients. ----
  void acceptClients(Clock::time_point now);

  // Edge-triggered room in the client's socket: every buffer the client frees by reading it
  // marks the client once, and only freedBuffers is told, which no thread waits on.
  bool watchFreedBuffers(Client& client) const;

  // Whether the server and the peer's user have room for one more client. A refusal is logged
  // once for as long as the limit stays reached, so that knocking on a full server cannot grow
  // the log.
  bool admit(const PeerCredentials& peer);

  // ---- The clients kept across a restart. ----
  // Serves on the clients a previous process kept, with the settings it knew them by.
  void takeKeptClients();

  // Gives the keeper the clients' state when it changed since the keeper last got it.
  void saveKeptState();

  // ---- Records and settings on to the sessions; the clients' requests. ----
  void post(const SpcballEvent& event, Clock::time_point at) noexcept;
  void releaseButtons() noexcept;

  // Puts the records that `translate` writes, under the lock, into the inbox, and delivers them.
  template <typename Translate>
  void enqueue(Clock::time_point at, Translate translate) noexcept;

  // Hands the records waiting in the inbox to the clients and writes to those ready for more.
  // True when nothing is left for the server's thread to do.
  bool deliver(Clock::time_point now);
  void distribute();
  SessionContext sessionContext() const;

  // From a tuning client, on the server's thread: in force with the next distribute().
  void applyTuned(const std::string& profileName, const Shaping& tuned);
  void reportDrops(Client& client);
  void readFrom(Client& client);

  // ---- Writing to the clients as they read, and finding the stuck ones. ----
  // Whether the client has records it could not be given, or had not read all it was given when
  // last looked at: then it is looked at every kReadCheck, to give it the rest as soon as it has
  // read, and to find it stuck.
  static bool needsWatching(const Client& client);

  // How many bytes written to the client it has not read yet (what its socket holds, in the
  // kernel's accounting); 0 when it cannot be told.
  static int unreadBytes(const Client& client);

  // Marks the clients that freed a buffer of their socket since the last call. Called before
  // any client is written to in a round, so that a mark always stems from a read of what is
  // outstanding, not of what was there before.
  void noteFreedBuffers();

  // What the client has not read of what it was given. A client given one buffer has read it
  // all exactly when it freed a buffer: the mark tells what the socket's count would, without
  // asking. Given more, the count is asked for; when it says all is read, the marks of those
  // reads are taken at once, so that none is mistaken for a read of the next send.
  int unreadSinceWritten(Client& client);

  // Writes to the client once it has read what it was given before, so that what waits in its
  // socket, where nothing can be dropped any more, stays small. Meanwhile stale motion gives way
  // to newer motion in its queue; a client that reads nothing for stuckTimeout goes.
  void serveOutput(Client& client, Clock::time_point now);
  void write(Client& client, Clock::time_point now);

  // ---- Removing the clients that went. ----
  void removeGone();

  void log(const std::string& line) const { logLine(line); }

  const ServerOptions options;
  const std::function<void(const std::string&)> logLine;
  std::optional<ListeningSocket> listener;
  std::string path;
  int wake = -1;
  int readiness = -1;     // epoll: the wake-up counter, the listening socket and the clients
  int freedBuffers = -1;  // epoll: the clients' sockets, for the buffers their reads free
  std::vector<epoll_event> freed;  // what noteFreedBuffers takes from it, under clientsMutex
  bool listening = true;
  std::thread thread;
  std::mutex stopMutex;
  std::atomic<bool> stopping{false};

  // Shared with post(), setDevice() and setShaping(), under `mutex`.
  std::mutex mutex;
  EventTranslator translator;
  std::vector<DeviceRecord> inbox;
  DeviceInfo sharedDevice;
  Shaping sharedShaping;
  std::vector<Profile> sharedProfiles;
  std::uint64_t settingsGeneration = 0;
  bool tunedLive = false;
  TuningHooks tuning;

  // The clients and what is drained to them: the server's thread holds clientsMutex while it works
  // on them, never while it waits, and post() works on them when it finds the mutex free.
  std::mutex clientsMutex;
  // Set while the server's thread waits no longer than kReadCheck, as it does while it watches a
  // client, under clientsMutex.
  bool watchingReads = false;
  std::vector<DeviceRecord> draining;
  DeviceInfo device;
  // What the sessions' shaping points into: replaced only together with choosing it anew.
  Shaping shaping;
  std::vector<Profile> profiles;
  std::uint64_t seenGeneration = 0;
  std::vector<std::unique_ptr<Client>> clients;
  unsigned nextId = 1;
  bool clientsChanged = false;  // since the keeper was last given the state
  std::optional<Clock::time_point> acceptPausedUntil;
  std::optional<int> acceptFailure;  // the errno of a shortage logged and not yet over
  bool fullLogged = false;
  std::set<long> usersAtLimit;  // refusals of these users are logged already

  std::atomic<std::size_t> clientCount{0};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> turnedAway{0};
  std::atomic<std::uint64_t> acceptFailures{0};
  std::atomic<std::uint64_t> disconnectedStuck{0};
  std::atomic<std::uint64_t> droppedMotion{0};
  std::atomic<std::uint64_t> droppedButtons{0};
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_SERVER_INTERNAL_H_
