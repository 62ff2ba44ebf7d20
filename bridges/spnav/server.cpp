// The server's life and its thread's rounds, over the parts that each do one job: the inbox
// (inbox.h), the distribution of the records (distribution.h), the admission of clients
// (admission.h), writing to them (client_output.h) and keeping them across a restart
// (client_keeping.h).
#include "bridges/spnav/server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "bridges/spnav/admission.h"
#include "bridges/spnav/client.h"
#include "bridges/spnav/client_keeping.h"
#include "bridges/spnav/client_output.h"
#include "bridges/spnav/desktop_buttons.h"
#include "bridges/spnav/distribution.h"
#include "bridges/spnav/inbox.h"
#include "bridges/spnav/program_names.h"
#include "bridges/spnav/session.h"
#include "bridges/spnav/translator.h"
#include "bridges/spnav/tuning.h"
#include "host/thread_failure.h"

namespace spcball::spnav {
namespace {

using Clock = Server::Clock;

// Room for the longest string reply (kLongestDeviceText in 24-byte chunks) and then some.
constexpr std::size_t kSmallestQueue = 64;

// How often the server's thread looks whether a client it watches has read what it was given.
constexpr std::chrono::milliseconds kReadCheck{5};

// Clients ready with input beyond these are read in the next round.
constexpr int kReadyPerWait = 64;

constexpr int kAcceptsPerRound = 64;

// How long accepting pauses when the process has no descriptor left for a new client.
constexpr std::chrono::milliseconds kAcceptPause{100};

constexpr std::chrono::milliseconds kPollFailurePause{10};

constexpr std::size_t kReadChunk = 4096;

ServerOptions validated(ServerOptions options) {
  if (const auto error = shapingError(options.shaping)) {
    throw std::invalid_argument("shaping: " + *error);
  }
  if (const auto error = profilesError(options.profiles)) {
    throw std::invalid_argument(*error);
  }
  if (const auto error = buttonMapsError(options.buttons)) {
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
  return PeerCredentials{credentials.pid, credentials.uid,
                         ProcessHold::ofPeer(fd, credentials.pid)};
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions givenOptions);
  ~Impl();
  void start();
  void stop();
  void signal() noexcept;
  bool watched(int operation, int fd, std::uint32_t events) const;
  Client* clientNumbered(unsigned id);
  // The shaping in force for the profile named, or [serve]'s, for a button's sensitivity step.
  Shaping shapingOf(const std::string& profile) const;

  // Listens for new clients or pauses, as the pause that a shortage of descriptors asks for
  // begins and ends.
  void listenFor(bool accepting);
  void run();
  int timeout(Clock::time_point now) const;
  void checkDeadlines(Clock::time_point now);

  void acceptClients(Clock::time_point now);
  // Serves on the clients a previous process kept, with the settings it knew them by.
  void takeKeptClients();
  void readFrom(Client& client);
  void removeGone();

  // Delivers what post() or releaseButtons() just put into the inbox.
  void delivered(Clock::time_point at) noexcept;
  // Hands the records waiting in the inbox to the clients and writes to those ready for more.
  // True when nothing is left for the server's thread to do.
  bool deliver(Clock::time_point now);
  void distribute();
  void serveOutput(Clock::time_point now);
  // Sends the desktop clients replaced since the last call the releases of the chords they
  // held, and keeps no desktop client across a restart.
  void handOver();
  // Whatever the desktop client is still to get before its connection ends: every chord held
  // goes up.
  void releaseChords(Clock::time_point now);

  void log(const std::string& line) const { logLine(line); }

  const ServerOptions options;
  const std::function<void(const std::string&)> logLine;
  std::optional<ListeningSocket> listener;
  std::string path;
  int wake = -1;
  int readiness = -1;  // epoll: the wake-up counter, the listening socket and the clients
  bool listening = true;
  std::thread thread;
  std::mutex stopMutex;
  std::atomic<bool> stopping{false};

  Inbox inbox;
  TuningHooks tuning;
  DesktopButtons buttons;

  // The clients and all that works on them, under clientsMutex: the server's thread holds it
  // while it works on them, never while it waits, and post() works on them when it finds the
  // mutex free.
  std::mutex clientsMutex;
  // Set while the server's thread waits no longer than kReadCheck, as it does while it watches a
  // client.
  bool watchingReads = false;
  std::vector<DeviceRecord> draining;
  Distribution distribution;
  ClientOutput output;
  Admission admission;
  ClientKeeping keeping;
  Clients clients;
  unsigned nextId = 1;
  std::optional<Clock::time_point> acceptPausedUntil;
  std::optional<int> acceptFailure;  // the errno of a shortage logged and not yet over

  std::atomic<std::size_t> clientCount{0};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> turnedAway{0};
  std::atomic<std::uint64_t> acceptFailures{0};
  std::atomic<std::uint64_t> disconnectedStuck{0};
  std::atomic<std::uint64_t> droppedMotion{0};  // from the clients' queues
};

Server::Impl::Impl(ServerOptions givenOptions)
    : options(validated(std::move(givenOptions))),
      logLine(options.log ? options.log : [](const std::string&) {}),
      inbox(Inbox::Settings{options.device, options.shaping, options.profiles, options.buttons}),
      buttons(DesktopButtonHooks{::geteuid(), options.atSeat, logLine,
                                 [this](const std::string& profile) { return shapingOf(profile); },
                                 [this](const std::string& profile, const Shaping& shaping) {
                                   inbox.applyTuned(profile, shaping);
                                 }}),
      distribution(inbox.settings(), logLine, options.programNames, tuning, buttons),
      output(WritePacing::Limits{options.stuckTimeout, options.motionLag}),
      admission(options.maxClients, options.maxClientsPerUser, logLine),
      keeping(options.keeper) {
  tuning.serverUid = ::geteuid();
  tuning.apply = [this](const std::string& profile, const Shaping& tuned) {
    inbox.applyTuned(profile, tuned);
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
  draining.reserve(Inbox::kCapacity);
  wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  readiness = ::epoll_create1(EPOLL_CLOEXEC);
  if (readiness < 0 || !watched(EPOLL_CTL_ADD, wake, EPOLLIN) ||
      !watched(EPOLL_CTL_ADD, listener->descriptor(), EPOLLIN)) {
    const int error = errno;
    if (readiness >= 0) {
      ::close(readiness);
    }
    ::close(wake);
    throw std::system_error(error, std::generic_category(), "epoll");
  }
  takeKeptClients();
}

Server::Impl::~Impl() {
  stop();
  ::close(readiness);
  ::close(wake);
}

void Server::Impl::start() {
  thread = host::startThread("the event server", [this] { run(); });
}

void Server::Impl::stop() {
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
  releaseChords(Clock::now());
  keeping.save(clients);
  for (auto& client : clients) {
    ::close(client->fd);
  }
  clients.clear();
  clientCount = 0;
  listener.reset();
}

void Server::Impl::signal() noexcept {
  const std::uint64_t one = 1;
  const ssize_t written = ::write(wake, &one, sizeof(one));
  static_cast<void>(written);  // a full counter wakes the thread just as well
}

bool Server::Impl::watched(int operation, int fd, std::uint32_t events) const {
  epoll_event entry{};
  entry.events = events;
  entry.data.fd = fd;
  return ::epoll_ctl(readiness, operation, fd, &entry) == 0;
}

void Server::Impl::listenFor(bool accepting) {
  if (accepting != listening &&
      watched(EPOLL_CTL_MOD, listener->descriptor(), accepting ? EPOLLIN : 0u)) {
    listening = accepting;
  }
}

void Server::Impl::run() {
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
      } else if (const auto client =
                     std::find_if(clients.begin(), clients.end(),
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
    serveOutput(now);
    removeGone();
    keeping.save(clients);
  }
}

int Server::Impl::timeout(Clock::time_point now) const {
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
    if (ClientOutput::needsWatching(*client)) {
      consider(now + kReadCheck);
    }
  }
  return next ? millisecondsUntil(*next, now) : -1;
}

void Server::Impl::checkDeadlines(Clock::time_point now) {
  for (auto& client : clients) {
    if (client->session.protocol() == Session::Protocol::kUndecided &&
        now - client->connectedAt >= options.firstWordGrace) {
      client->session.settleOnVersion0();
    }
  }
}

void Server::Impl::acceptClients(Clock::time_point now) {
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
    if (!admission.admit(*peer)) {
      ++turnedAway;  // counted before the client can see its connection end
      ::close(fd);
      continue;
    }
    if (options.clientSendBuffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options.clientSendBuffer,
                   sizeof(options.clientSendBuffer));
    }
    auto client = std::make_unique<Client>(
        fd, Session(nextId++, options.clientQueueCapacity, distribution.shaping(), *peer), *peer,
        now);
    if (!watched(EPOLL_CTL_ADD, fd, EPOLLIN) || !output.watch(*client)) {
      log(std::string("cannot watch a client: ") + std::strerror(errno));
      admission.release(peer->uid);
      ::close(fd);
      continue;
    }
    clients.push_back(std::move(client));
    ++accepted;
    clientCount = clients.size();
    keeping.admitted(*clients.back());
    log(clients.back()->session.label() + " connected");
  }
}

void Server::Impl::takeKeptClients() {
  const KeptClients& kept = options.kept;
  if (kept.connections.empty()) {
    return;
  }
  const std::optional<std::string> fault = keeping.takeState(kept.state);
  const SessionContext context = distribution.context();
  const Clock::time_point now = Clock::now();
  for (const KeptConnection& connection : kept.connections) {
    const int flags = ::fcntl(connection.fd, F_GETFL);
    const std::optional<PeerCredentials> peer = credentialsOf(connection.fd);
    if (!peer || flags < 0 || ::fcntl(connection.fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        !watched(EPOLL_CTL_ADD, connection.fd, EPOLLIN)) {
      ::close(connection.fd);
      keeping.forget(connection.id);
      continue;
    }
    auto client = std::make_unique<Client>(
        connection.fd,
        keeping.sessionFor(connection.id, *peer, options.clientQueueCapacity, context), *peer, now);
    if (!output.watch(*client)) {
      ::close(connection.fd);
      keeping.forget(connection.id);
      continue;
    }
    // What the process before wrote may still wait in the socket, unmarked.
    client->pacing.assumeEarlierWrites();
    admission.add(peer->uid);
    clients.push_back(std::move(client));
    nextId = std::max(nextId, connection.id + 1);
    log(clients.back()->session.label() + " kept across the restart");
  }
  clientCount = clients.size();
  if (fault) {
    log("the clients' state from before the restart cannot be read (" + *fault +
        "): serving them on with the default settings, as protocol 1 clients");
  }
}

void Server::Impl::readFrom(Client& client) {
  std::array<std::byte, kReadChunk> buffer;
  const ssize_t count = ::recv(client.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (count > 0) {
    if (!client.session.receive(std::span(buffer.data(), static_cast<std::size_t>(count)),
                                distribution.context())) {
      client.drop("sent requests without reading the replies");
    }
  } else if (count == 0 || errno == ECONNRESET) {
    // A client that closes with events still unread resets the connection: it left all the
    // same.
    client.goneBecause = "left";
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    client.goneBecause = std::string("connection failed: ") + std::strerror(errno);
  }
}

void Server::Impl::removeGone() {
  const auto gone = std::stable_partition(clients.begin(), clients.end(),
                                          [](const auto& client) { return !client->gone(); });
  for (auto it = gone; it != clients.end(); ++it) {
    Client& client = **it;
    droppedMotion += client.newlyDroppedMotion();
    if (client.stuck) {
      ++disconnectedStuck;
    }
    log(client.session.label() + " " + (client.stuck ? "dropped: it " : "") + client.goneBecause);
    buttons.leave(client.session.id());
    output.forget(client);
    ::close(client.fd);
    keeping.forget(client.session.id());
    admission.release(client.uid);
  }
  clients.erase(gone, clients.end());
  clientCount = clients.size();
}

void Server::Impl::delivered(Clock::time_point at) noexcept {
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

bool Server::Impl::deliver(Clock::time_point now) {
  distribute();
  serveOutput(now);
  keeping.save(clients);
  return std::none_of(clients.begin(), clients.end(), [](const auto& client) {
    return client->gone() || ClientOutput::needsWatching(*client);
  });
}

void Server::Impl::distribute() {
  handOver();
  Inbox::Settings settings;
  if (inbox.take(draining, settings)) {
    distribution.replace(std::move(settings), clients);
  }
  distribution.distribute(draining, clients);
  draining.clear();
  for (auto& client : clients) {
    droppedMotion += client->newlyDroppedMotion();
  }
}

Client* Server::Impl::clientNumbered(unsigned id) {
  const auto found = std::find_if(clients.begin(), clients.end(),
                                  [id](const auto& client) { return client->session.id() == id; });
  return found != clients.end() ? found->get() : nullptr;
}

Shaping Server::Impl::shapingOf(const std::string& profile) const {
  const Inbox::Settings settings = inbox.settings();
  for (const Profile& each : settings.profiles) {
    if (!profile.empty() && sameProfileName(each.name, profile)) {
      return each.shaping;
    }
  }
  return settings.shaping;
}

void Server::Impl::handOver() {
  DesktopButtons::Handover handover = buttons.takeHandover();
  for (const DesktopButtons::Replaced& replaced : handover.replaced) {
    Client* client = clientNumbered(replaced.id);
    for (const wire::Record& release : replaced.releases) {
      if (client != nullptr && !client->gone() && !client->session.offerChord(release)) {
        client->drop("fell too far behind (its queue is full of button events)");
      }
    }
  }
  for (const unsigned id : handover.attached) {
    keeping.forget(id);
  }
}

void Server::Impl::releaseChords(Clock::time_point now) {
  Client* desktop = buttons.client() ? clientNumbered(*buttons.client()) : nullptr;
  for (const wire::Record& release : buttons.releaseChords()) {
    if (desktop != nullptr && !desktop->gone() && !desktop->session.offerChord(release)) {
      desktop->drop("fell too far behind (its queue is full of button events)");
    }
  }
  if (desktop != nullptr && !desktop->gone()) {
    output.flush(*desktop, now);
  }
}

void Server::Impl::serveOutput(Clock::time_point now) {
  output.noteFreedBuffers();
  for (auto& client : clients) {
    if (!client->gone()) {
      output.serve(*client, now);
    }
  }
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->start();
}

Server::~Server() = default;

const std::string& Server::socketPath() const {
  return impl_->path;
}

void Server::post(const SpcballEvent& event, Clock::time_point at) noexcept {
  if (impl_->stopping) {
    return;
  }
  impl_->inbox.post(event, at);
  impl_->delivered(at);
}

void Server::releaseButtons() noexcept {
  if (impl_->stopping) {
    return;
  }
  impl_->inbox.releaseButtons();
  impl_->delivered(Clock::now());
}

void Server::setDevice(DeviceInfo device) {
  impl_->inbox.setDevice(std::move(device));
  impl_->signal();
}

void Server::setShaping(const Shaping& shaping, std::vector<Profile> profiles) {
  if (const auto error = shapingError(shaping)) {
    throw std::invalid_argument("shaping: " + *error);
  }
  if (const auto error = profilesError(profiles)) {
    throw std::invalid_argument(*error);
  }
  impl_->inbox.setShaping(shaping, std::move(profiles));
  impl_->signal();
}

void Server::setButtons(ButtonMaps buttons) {
  if (const auto error = buttonMapsError(buttons)) {
    throw std::invalid_argument(*error);
  }
  impl_->inbox.setButtons(std::move(buttons));
  impl_->signal();
}

bool Server::tunedLive() const {
  return impl_->inbox.tunedLive();
}

ServerStats Server::stats() const {
  ServerStats stats;
  stats.clients = impl_->clientCount;
  stats.accepted = impl_->accepted;
  stats.turnedAway = impl_->turnedAway;
  stats.acceptFailures = impl_->acceptFailures;
  stats.disconnectedStuck = impl_->disconnectedStuck;
  stats.droppedMotion = impl_->droppedMotion + impl_->inbox.droppedMotion();
  stats.droppedButtons = impl_->inbox.droppedButtons();
  return stats;
}

void Server::stop() {
  impl_->stop();
}

}  // namespace spcball::spnav
