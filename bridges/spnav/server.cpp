#include "bridges/spnav/server.h"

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
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bridges/spnav/session.h"
#include "bridges/spnav/translator.h"
#include "host/thread_failure.h"

namespace spcball::spnav {
namespace {

using Clock = Server::Clock;

// Records waiting between post() and the server's thread. Only a thread that stopped running
// would fill it.
constexpr std::size_t kInboxCapacity = 4096;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kSlicesPerWrite = 64;
constexpr int kAcceptsPerRound = 64;
// Clients ready with input beyond these are read in the next round.
constexpr int kReadyPerWait = 64;
// Room for the longest string reply (kLongestDeviceText in 24-byte chunks) and then some.
constexpr std::size_t kSmallestQueue = 64;
// How long accepting pauses when the process has no descriptor left for a new client.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::chrono::milliseconds kPollFailurePause{10};
// How often the server's thread looks whether a client it watches has read what it was given.
constexpr std::chrono::milliseconds kReadCheck{5};
// A send of up to this much is one buffer in the client's socket (the kernel's smallest send
// buffer takes over twice as much in one), freed only once the client has read all of it.
constexpr std::size_t kOneBufferSend = 2048;
// What a count of buffers is raised by when one or more may have been added.
constexpr int kSeveralBuffers = 2;

ServerOptions validated(ServerOptions options) {
  if (const auto error = shapingError(options.shaping)) {
    throw std::invalid_argument("shaping: " + *error);
  }
  if (const auto error = profilesError(options.profiles)) {
    throw std::invalid_argument(*error);
  }
  if (options.maxClientsPerUser == 0) {
    throw std::invalid_argument("each user may have at least one client");
  }
  if (options.clientQueueCapacity < kSmallestQueue) {
    throw std::invalid_argument("a client queue holds at least " + std::to_string(kSmallestQueue) +
                                " messages");
  }
  return options;
}

DeviceInfo trimmed(DeviceInfo device) {
  if (device.name.size() > kLongestDeviceText) {
    device.name.resize(kLongestDeviceText);
  }
  if (device.path.size() > kLongestDeviceText) {
    device.path.resize(kLongestDeviceText);
  }
  return device;
}

int millisecondsUntil(Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) {
    return 0;
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<decltype(wait)>(wait, 60'000));
}

std::optional<PeerCredentials> credentialsOf(int fd) {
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

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions givenOptions)
      : options(validated(std::move(givenOptions))),
        logLine(options.log ? options.log : [](const std::string&) {}),
        sharedDevice(trimmed(options.device)),
        sharedShaping(options.shaping),
        sharedProfiles(options.profiles),
        device(sharedDevice),
        shaping(sharedShaping),
        profiles(sharedProfiles) {
    tuning.serverUid = ::geteuid();
    tuning.apply = [this](const std::string& profile, const Shaping& tuned) {
      applyTuned(profile, tuned);
    };
    if (options.reload) {
      tuning.reload = [this] { options.reload(); };
    }
    tuning.configFile = options.configFile;
    if (options.passedSocket >= 0) {
      listener.emplace(ListeningSocket::Passed{options.passedSocket});
    } else {
      listener.emplace(options.socketPath, options.socketMode);
    }
    path = listener->path();
    if (listener->warning()) {
      log(*listener->warning());
    }
    inbox.reserve(kInboxCapacity);
    draining.reserve(kInboxCapacity);
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    readiness = ::epoll_create1(EPOLL_CLOEXEC);
    freedBuffers = ::epoll_create1(EPOLL_CLOEXEC);
    if (readiness < 0 || freedBuffers < 0 || !watched(EPOLL_CTL_ADD, wake, EPOLLIN) ||
        !watched(EPOLL_CTL_ADD, listener->descriptor(), EPOLLIN)) {
      const int error = errno;
      for (const int fd : {readiness, freedBuffers}) {
        if (fd >= 0) {
          ::close(fd);
        }
      }
      ::close(wake);
      throw std::system_error(error, std::generic_category(), "epoll");
    }
    takeKeptClients();
  }

  ~Impl() {
    stop();
    ::close(freedBuffers);
    ::close(readiness);
    ::close(wake);
  }

  void start() {
    thread = host::startThread("the event server", [this] { run(); });
  }

  void stop() {
    std::lock_guard lock(stopMutex);
    if (!listener) {
      return;
    }
    stopping = true;
    signal();
    if (thread.joinable()) {
      thread.join();
    }
    std::lock_guard clientsLock(clientsMutex);
    // The button records that came last, and every message that has started to leave, stay for
    // the next process.
    distribute();
    saveKeptState();
    for (auto& client : clients) {
      ::close(client->fd);
    }
    clients.clear();
    clientCount = 0;
    listener.reset();
  }

  void signal() noexcept {
    const std::uint64_t one = 1;
    const ssize_t written = ::write(wake, &one, sizeof(one));
    static_cast<void>(written);  // a full counter wakes the thread just as well
  }

  void log(const std::string& line) const { logLine(line); }

  void post(const SpcballEvent& event, Clock::time_point at) noexcept {
    enqueue(at, [&](std::span<DeviceRecord, kMostRecordsPerEvent> produced) {
      return translator.translate(event, at, produced);
    });
  }

  void releaseButtons() noexcept {
    enqueue(Clock::now(), [&](std::span<DeviceRecord, kMostRecordsPerEvent> produced) {
      return translator.releaseAll(produced);
    });
  }

  // Puts the records that `translate` writes, under the lock, into the inbox, and delivers them.
  template <typename Translate>
  void enqueue(Clock::time_point at, Translate translate) noexcept {
    if (stopping) {
      return;
    }
    std::array<DeviceRecord, kMostRecordsPerEvent> produced;
    {
      std::lock_guard lock(mutex);
      const std::size_t count = translate(std::span(produced));
      for (std::size_t i = 0; i < count; ++i) {
        if (inbox.size() >= kInboxCapacity) {
          const auto motion = std::find_if(inbox.begin(), inbox.end(), [](const auto& record) {
            return record.kind == DeviceRecord::Kind::kMotion;
          });
          if (motion != inbox.end()) {
            inbox.erase(motion);
            ++droppedMotion;
          } else {
            inbox.erase(inbox.begin());
            ++droppedButtons;
          }
        }
        inbox.push_back(produced[i]);
      }
    }
    // Delivering on the device's thread saves waking the server's for every event. The server's
    // thread is woken when it is busy with the clients, when a client has gone, or when a client
    // has to be watched until it has read what it was given and the server's thread is not
    // watching already. A client that took all it was given needs no watching: whether it has
    // read that is looked at by the next delivery.
    if (std::unique_lock clientsLock(clientsMutex, std::try_to_lock);
        clientsLock.owns_lock() && !stopping && (deliver(at) || watchingReads)) {
      return;
    }
    signal();
  }

  // Hands the records waiting in the inbox to the clients and writes to those ready for more.
  // True when nothing is left for the server's thread to do.
  bool deliver(Clock::time_point now) {
    distribute();
    noteFreedBuffers();
    bool settled = true;
    for (auto& client : clients) {
      if (client->goneBecause.empty()) {
        serveOutput(*client, now);
      }
      settled = settled && client->goneBecause.empty() && !needsWatching(*client);
    }
    saveKeptState();
    return settled;
  }

  // Whether the client has records it could not be given, or had not read all it was given when
  // last looked at: then it is looked at every kReadCheck, to give it the rest as soon as it has
  // read, and to find it stuck.
  static bool needsWatching(const Client& client) {
    return client.session.readyToWrite() || client.unread > 0;
  }

  bool watched(int operation, int fd, std::uint32_t events) const {
    epoll_event entry{};
    entry.events = events;
    entry.data.fd = fd;
    return ::epoll_ctl(readiness, operation, fd, &entry) == 0;
  }

  // Listens for new clients or pauses, as the pause that a shortage of descriptors asks for
  // begins and ends.
  void listenFor(bool accepting) {
    if (accepting != listening &&
        watched(EPOLL_CTL_MOD, listener->descriptor(), accepting ? EPOLLIN : 0u)) {
      listening = accepting;
    }
  }

  void run() {
    std::array<epoll_event, kReadyPerWait> ready;
    std::unique_lock clientsLock(clientsMutex);
    while (!stopping) {
      const Clock::time_point before = Clock::now();
      listenFor(!acceptPausedUntil || before >= *acceptPausedUntil);
      // The clients are watched for input only, never for room: a local socket has room long
      // before its reader has caught up, so what the client has read is looked at instead.
      const int wait = timeout(before);
      watchingReads = wait >= 0 && wait <= kReadCheck.count();
      clientsLock.unlock();
      const int count = ::epoll_wait(readiness, ready.data(), ready.size(), wait);
      clientsLock.lock();
      if (count < 0) {
        if (errno != EINTR) {
          log(std::string("epoll_wait failed: ") + std::strerror(errno));
          std::this_thread::sleep_for(kPollFailurePause);
        }
        continue;
      }
      const Clock::time_point now = Clock::now();
      bool knocked = false;
      for (const epoll_event& event : std::span(ready.data(), static_cast<std::size_t>(count))) {
        if (event.data.fd == wake) {
          std::uint64_t wakes = 0;
          const ssize_t got = ::read(wake, &wakes, sizeof(wakes));
          static_cast<void>(got);
        } else if (event.data.fd == listener->descriptor()) {
          knocked = (event.events & EPOLLIN) != 0;
        } else if (const auto client = std::find_if(
                       clients.begin(), clients.end(),
                       [&event](const auto& each) { return each->fd == event.data.fd; });
                   client != clients.end()) {
          readFrom(**client);
        }
      }
      // Before accepting, so that the clients that left make room for the ones that come.
      removeGone();
      if (knocked) {
        acceptClients(now);
      }
      distribute();
      checkDeadlines(now);
      noteFreedBuffers();
      for (auto& client : clients) {
        if (client->goneBecause.empty()) {
          serveOutput(*client, now);
        }
      }
      removeGone();
      saveKeptState();
    }
  }

  int timeout(Clock::time_point now) const {
    std::optional<Clock::time_point> next = acceptPausedUntil;
    const auto consider = [&next](Clock::time_point deadline) {
      if (!next || deadline < *next) {
        next = deadline;
      }
    };
    for (const auto& client : clients) {
      if (client->session.protocol() == Session::Protocol::kUndecided) {
        consider(client->connectedAt + options.firstWordGrace);
      }
      if (needsWatching(*client)) {
        consider(now + kReadCheck);
      }
    }
    return next ? millisecondsUntil(*next, now) : -1;
  }

  void acceptClients(Clock::time_point now) {
    for (int round = 0; round < kAcceptsPerRound; ++round) {
      const int fd =
          ::accept4(listener->descriptor(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
          return;
        }
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          ++acceptFailures;
          // Said once for as long as the shortage lasts, as the server retries every pause.
          if (acceptFailure != error) {
            acceptFailure = error;
            log(std::string("cannot accept a client: ") + std::strerror(error) +
                " (further failures are not logged until a client is accepted again)");
          }
          acceptPausedUntil = now + kAcceptPause;
          return;
        }
        continue;  // the connection went before it was accepted, or an interruption
      }
      acceptPausedUntil.reset();
      if (acceptFailure) {
        log(std::string("accepting clients again after: ") + std::strerror(*acceptFailure));
        acceptFailure.reset();
      }
      const std::optional<PeerCredentials> peer = credentialsOf(fd);
      if (!peer) {
        ::close(fd);  // a connection the kernel cannot vouch for is no connection to serve
        continue;
      }
      if (!admit(*peer)) {
        ++turnedAway;  // counted before the client can see its connection end
        ::close(fd);
        continue;
      }
      if (options.clientSendBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options.clientSendBuffer,
                     sizeof(options.clientSendBuffer));
      }
      auto client =
          std::make_unique<Client>(fd, nextId++, options.clientQueueCapacity, shaping, *peer, now);
      if (!watched(EPOLL_CTL_ADD, fd, EPOLLIN) || !watchFreedBuffers(*client)) {
        log(std::string("cannot watch a client: ") + std::strerror(errno));
        ::close(fd);
        continue;
      }
      clients.push_back(std::move(client));
      ++accepted;
      clientCount = clients.size();
      if (options.keeper != nullptr) {
        options.keeper->keep(clients.back()->session.id(), fd);
        clientsChanged = true;
      }
      log(clients.back()->session.label() + " connected");
    }
  }

  // Edge-triggered room in the client's socket: every buffer the client frees by reading it
  // marks the client once, and only freedBuffers is told, which no thread waits on.
  bool watchFreedBuffers(Client& client) const {
    epoll_event freeing{};
    freeing.events = EPOLLOUT | EPOLLET;
    freeing.data.ptr = &client;
    return ::epoll_ctl(freedBuffers, EPOLL_CTL_ADD, client.fd, &freeing) == 0;
  }

  // Whether the server and the peer's user have room for one more client. A refusal is logged
  // once for as long as the limit stays reached, so that knocking on a full server cannot grow
  // the log.
  bool admit(const PeerCredentials& peer) {
    if (clients.size() >= options.maxClients) {
      if (!fullLogged) {
        fullLogged = true;
        log("turning clients away: " + std::to_string(options.maxClients) +
            " clients are connected (further refusals are not logged until one leaves)");
      }
      return false;
    }
    const auto sameUser = std::count_if(clients.begin(), clients.end(), [&](const auto& client) {
      return client->uid == peer.uid;
    });
    if (static_cast<std::size_t>(sameUser) >= options.maxClientsPerUser) {
      if (usersAtLimit.insert(peer.uid).second) {
        log("turning away the clients of uid " + std::to_string(peer.uid) + " (first pid " +
            std::to_string(peer.pid) + "): " + std::to_string(options.maxClientsPerUser) +
            " of theirs are connected (further refusals are not logged until one leaves)");
      }
      return false;
    }
    return true;
  }

  void distribute() {
    bool settingsChanged = false;
    {
      std::lock_guard lock(mutex);
      std::swap(inbox, draining);
      if (settingsGeneration != seenGeneration) {
        seenGeneration = settingsGeneration;
        device = sharedDevice;
        shaping = sharedShaping;
        profiles = sharedProfiles;
        settingsChanged = true;
      }
    }
    // Before any record: the sessions still point into the profiles just replaced.
    if (settingsChanged) {
      const SessionContext context = sessionContext();
      for (auto& client : clients) {
        client->session.chooseShaping(context);
      }
    }
    if (!draining.empty()) {
      const SessionContext context = sessionContext();
      for (auto& client : clients) {
        client->session.identifyProgram(context);
      }
    }
    for (const DeviceRecord& record : draining) {
      Session::SharedShaping shaped;
      for (auto& client : clients) {
        if (client->goneBecause.empty() && !client->session.offer(record, shaped)) {
          client->goneBecause = "fell too far behind (its queue is full of button events)";
          client->stuck = true;
        }
      }
    }
    draining.clear();
    for (auto& client : clients) {
      reportDrops(*client);
    }
  }

  SessionContext sessionContext() const {
    return SessionContext{device, shaping, profiles, logLine, options.programNames, &tuning};
  }

  // From a tuning client, on the server's thread: in force with the next distribute().
  void applyTuned(const std::string& profileName, const Shaping& tuned) {
    std::lock_guard lock(mutex);
    if (profileName.empty()) {
      sharedShaping = tuned;
    } else if (const auto profile = std::find_if(
                   sharedProfiles.begin(), sharedProfiles.end(),
                   [&](const Profile& each) { return sameProfileName(each.name, profileName); });
               profile != sharedProfiles.end()) {
      profile->shaping = tuned;
    } else {
      sharedProfiles.push_back(Profile{profileName, tuned});
    }
    tunedLive = true;
    ++settingsGeneration;
  }

  void reportDrops(Client& client) {
    const std::uint64_t dropped = client.session.queue().droppedMotion();
    droppedMotion += dropped - client.droppedReported;
    client.droppedReported = dropped;
  }

  void readFrom(Client& client) {
    std::array<std::byte, kReadChunk> buffer;
    const ssize_t count = ::recv(client.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (count > 0) {
      if (!client.session.receive(std::span(buffer.data(), static_cast<std::size_t>(count)),
                                  sessionContext())) {
        client.goneBecause = "sent requests without reading the replies";
        client.stuck = true;
      }
    } else if (count == 0 || errno == ECONNRESET) {
      // A client that closes with events still unread resets the connection: it left all the
      // same.
      client.goneBecause = "left";
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      client.goneBecause = std::string("connection failed: ") + std::strerror(errno);
    }
  }

  void checkDeadlines(Clock::time_point now) {
    for (auto& client : clients) {
      if (client->session.protocol() == Session::Protocol::kUndecided &&
          now - client->connectedAt >= options.firstWordGrace) {
        client->session.settleOnVersion0();
      }
    }
  }

  // How many bytes written to the client it has not read yet (what its socket holds, in the
  // kernel's accounting); 0 when it cannot be told.
  static int unreadBytes(const Client& client) {
    int unread = 0;
    return ::ioctl(client.fd, SIOCOUTQ, &unread) == 0 ? unread : 0;
  }

  // Marks the clients that freed a buffer of their socket since the last call. Called before
  // any client is written to in a round, so that a mark always stems from a read of what is
  // outstanding, not of what was there before.
  void noteFreedBuffers() {
    // Room for every client and one more: one call takes all the marks.
    freed.resize(clients.size() + 1);
    int count = 0;
    do {
      count = ::epoll_wait(freedBuffers, freed.data(), static_cast<int>(freed.size()), 0);
      for (const epoll_event& event : std::span(freed.data(), std::max(count, 0))) {
        static_cast<Client*>(event.data.ptr)->bufferFreed = true;
      }
    } while (count == static_cast<int>(freed.size()));
  }

  // What the client has not read of what it was given. A client given one buffer has read it
  // all exactly when it freed a buffer: the mark tells what the socket's count would, without
  // asking. Given more, the count is asked for; when it says all is read, the marks of those
  // reads are taken at once, so that none is mistaken for a read of the next send.
  int unreadSinceWritten(Client& client) {
    if (client.buffersUnread == 1) {
      return client.bufferFreed ? 0 : std::max(client.unread, 1);
    }
    const int unread = unreadBytes(client);
    if (unread == 0) {
      noteFreedBuffers();
    }
    return unread;
  }

  // Writes to the client once it has read what it was given before, so that what waits in its
  // socket, where nothing can be dropped any more, stays small. Meanwhile stale motion gives way
  // to newer motion in its queue; a client that reads nothing for stuckTimeout goes.
  void serveOutput(Client& client, Clock::time_point now) {
    if (!needsWatching(client)) {
      return;
    }
    // Once the client was seen to have read everything, its socket holds only what was written
    // since.
    const int unread = client.writtenSince ? unreadSinceWritten(client) : 0;
    client.bufferFreed = false;
    if (unread == 0 || unread < client.unread) {
      client.lastProgress = now;
    }
    client.unread = unread;
    if (unread > 0) {
      client.seenUnreadAt = now;
      if (now - client.lastProgress >= options.stuckTimeout) {
        client.goneBecause =
            "took no data for " + std::to_string(options.stuckTimeout.count()) + " ms";
        client.stuck = true;
      }
      return;
    }
    if (client.writtenSince) {
      // A batch that took long to read says the client cannot keep up with the device; one read
      // at once, that it can again. The read came after the last look that found it unread and
      // before this one, which may come long after it, when the device paused: only what the
      // looks tell is judged.
      const auto tookAtLeast =
          client.seenUnreadAt.value_or(*client.writtenSince) - *client.writtenSince;
      const auto tookAtMost = now - *client.writtenSince;
      if (tookAtLeast > options.motionLag) {
        client.catchingUp = true;
      } else if (tookAtMost < options.motionLag / 4 && !client.motionGaveWay) {
        client.catchingUp = false;
      }
      client.writtenSince.reset();
      client.seenUnreadAt.reset();
      client.buffersUnread = 0;
    }
    if (!client.session.readyToWrite()) {
      return;
    }
    OutgoingQueue& queue = client.session.queue();
    client.motionGaveWay =
        (client.catchingUp ? queue.keepOnlyNewestMotion()
                           : queue.dropMotionQueuedBefore(now - options.motionLag)) > 0;
    write(client, now);
  }

  void write(Client& client, Clock::time_point now) {
    OutgoingQueue& queue = client.session.queue();
    while (!queue.empty()) {
      std::array<iovec, kSlicesPerWrite> slices{};
      const std::size_t used = queue.gather(slices);
      constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
      // Mostly one record waits: it goes without a message header to copy in.
      ssize_t sent = 0;
      if (used == 1) {
        sent = ::send(client.fd, slices[0].iov_base, slices[0].iov_len, kFlags);
      } else {
        msghdr message{};
        message.msg_iov = slices.data();
        message.msg_iovlen = used;
        sent = ::sendmsg(client.fd, &message, kFlags);
      }
      if (sent > 0) {
        queue.consume(static_cast<std::size_t>(sent));
        client.buffersUnread +=
            static_cast<std::size_t>(sent) <= kOneBufferSend ? 1 : kSeveralBuffers;
        if (!client.writtenSince) {
          client.writtenSince = now;
        }
        client.lastProgress = now;
        continue;
      }
      if (sent < 0 && errno == EINTR) {
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      }
      if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) {
        client.goneBecause = "left";  // closed, or shut its reading side
        return;
      }
      client.goneBecause = std::string("connection failed: ") + std::strerror(errno);
      return;
    }
  }

  void removeGone() {
    const auto gone = std::stable_partition(clients.begin(), clients.end(), [](const auto& client) {
      return client->goneBecause.empty();
    });
    for (auto it = gone; it != clients.end(); ++it) {
      Client& client = **it;
      reportDrops(client);
      if (client.stuck) {
        ++disconnectedStuck;
      }
      log(client.session.label() + " " + (client.stuck ? "dropped: it " : "") + client.goneBecause);
      ::epoll_ctl(freedBuffers, EPOLL_CTL_DEL, client.fd, nullptr);
      ::close(client.fd);
      if (options.keeper != nullptr) {
        options.keeper->forget(client.session.id());
        clientsChanged = true;
      }
    }
    clients.erase(gone, clients.end());
    clientCount = clients.size();
    if (clients.size() < options.maxClients) {
      fullLogged = false;
    }
    std::erase_if(usersAtLimit, [this](long uid) {
      return static_cast<std::size_t>(
                 std::count_if(clients.begin(), clients.end(), [uid](const auto& client) {
                   return client->uid == uid;
                 })) < options.maxClientsPerUser;
    });
  }

  // Serves on the clients a previous process kept, with the settings it knew them by.
  void takeKeptClients() {
    const KeptClients& kept = options.kept;
    if (kept.connections.empty()) {
      return;
    }
    std::optional<ClientStates> states;
    std::string fault = "none came with them";
    if (!kept.state.empty()) {
      auto decoded = decodeClientStates(kept.state);
      if (auto* known = std::get_if<ClientStates>(&decoded)) {
        states = std::move(*known);
      } else {
        fault = std::get<ClientStateFault>(decoded).reason;
      }
    }
    // A client can no longer be told apart from one that spoke version 1 before, which is what
    // today's libspnav does; a new client's defaults for the rest.
    Session::Snapshot unknown;
    unknown.protocol = Session::Protocol::kVersion1;
    unknown.started = true;
    const SessionContext context = sessionContext();
    const std::size_t capacity = options.clientQueueCapacity;
    const auto keptSession = [&](unsigned id, const PeerCredentials& peer) {
      if (!states) {
        return Session(id, capacity, unknown, context, peer);
      }
      const auto state = states->find(id);
      // One that the previous process admitted and had not saved yet is as new as it was then.
      if (state == states->end()) {
        return Session(id, capacity, shaping, peer);
      }
      return Session(id, capacity, state->second, context, peer);
    };
    const Clock::time_point now = Clock::now();
    for (const KeptConnection& connection : kept.connections) {
      const int flags = ::fcntl(connection.fd, F_GETFL);
      const std::optional<PeerCredentials> peer = credentialsOf(connection.fd);
      if (!peer || flags < 0 || ::fcntl(connection.fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
          !watched(EPOLL_CTL_ADD, connection.fd, EPOLLIN)) {
        ::close(connection.fd);
        if (options.keeper != nullptr) {
          options.keeper->forget(connection.id);
        }
        continue;
      }
      auto client =
          std::make_unique<Client>(connection.fd, keptSession(connection.id, *peer), *peer, now);
      if (!watchFreedBuffers(*client)) {
        ::close(connection.fd);
        if (options.keeper != nullptr) {
          options.keeper->forget(connection.id);
        }
        continue;
      }
      // What the process before wrote may still wait in the socket, unmarked: until the count
      // has been asked once, the marks cannot tell.
      client->buffersUnread = kSeveralBuffers;
      clients.push_back(std::move(client));
      nextId = std::max(nextId, connection.id + 1);
      log(clients.back()->session.label() + " kept across the restart");
    }
    clientCount = clients.size();
    clientsChanged = true;
    if (!states) {
      log("the clients' state from before the restart cannot be read (" + fault +
          "): serving them on with the default settings, as protocol 1 clients");
    }
  }

  // Gives the keeper the clients' state when it changed since the keeper last got it.
  void saveKeptState() {
    if (options.keeper == nullptr) {
      return;
    }
    bool changed = clientsChanged;
    for (const auto& client : clients) {
      changed = changed || client->savedChanges != client->session.changes();
    }
    if (!changed) {
      return;
    }
    ClientStates states;
    for (auto& client : clients) {
      client->savedChanges = client->session.changes();
      states.emplace(client->session.id(), client->session.snapshot());
    }
    clientsChanged = false;
    options.keeper->save(encodeClientStates(states));
  }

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

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->start();
}

Server::~Server() = default;

const std::string& Server::socketPath() const {
  return impl_->path;
}

void Server::post(const SpcballEvent& event, Clock::time_point at) noexcept {
  impl_->post(event, at);
}

void Server::releaseButtons() noexcept {
  impl_->releaseButtons();
}

void Server::setDevice(DeviceInfo device) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->sharedDevice = trimmed(std::move(device));
    ++impl_->settingsGeneration;
  }
  impl_->signal();
}

void Server::setShaping(const Shaping& shaping, std::vector<Profile> profiles) {
  if (const auto error = shapingError(shaping)) {
    throw std::invalid_argument("shaping: " + *error);
  }
  if (const auto error = profilesError(profiles)) {
    throw std::invalid_argument(*error);
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->sharedShaping = shaping;
    impl_->sharedProfiles = std::move(profiles);
    impl_->tunedLive = false;
    ++impl_->settingsGeneration;
  }
  impl_->signal();
}

bool Server::tunedLive() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tunedLive;
}

ServerStats Server::stats() const {
  ServerStats stats;
  stats.clients = impl_->clientCount;
  stats.accepted = impl_->accepted;
  stats.turnedAway = impl_->turnedAway;
  stats.acceptFailures = impl_->acceptFailures;
  stats.disconnectedStuck = impl_->disconnectedStuck;
  stats.droppedMotion = impl_->droppedMotion;
  stats.droppedButtons = impl_->droppedButtons;
  return stats;
}

void Server::stop() {
  impl_->stop();
}

}  // namespace spcball::spnav
