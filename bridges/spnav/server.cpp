#include "bridges/spnav/server.h"

#include "bridges/spnav/server_internal.h"
#include "host/thread_failure.h"

namespace spcball::spnav {
namespace {

// Clients ready with input beyond these are read in the next round.
constexpr int kReadyPerWait = 64;

constexpr std::chrono::milliseconds kPollFailurePause{10};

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

}  // namespace

Server::Impl::Impl(ServerOptions givenOptions)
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

Server::Impl::~Impl() {
  stop();
  ::close(freedBuffers);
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
  saveKeptState();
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
    if (needsWatching(*client)) {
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
