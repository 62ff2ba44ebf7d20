// The event server's input: the device's records, from post() to every session, the settings
// they are shaped by, and the requests the clients send.
#include "bridges/spnav/server_internal.h"

namespace spcball::spnav {
namespace {

constexpr std::size_t kReadChunk = 4096;

}  // namespace

void Server::Impl::post(const SpcballEvent& event, Clock::time_point at) noexcept {
  enqueue(at, [&](std::span<DeviceRecord, kMostRecordsPerEvent> produced) {
    return translator.translate(event, at, produced);
  });
}

void Server::Impl::releaseButtons() noexcept {
  enqueue(Clock::now(), [&](std::span<DeviceRecord, kMostRecordsPerEvent> produced) {
    return translator.releaseAll(produced);
  });
}

template <typename Translate>
void Server::Impl::enqueue(Clock::time_point at, Translate translate) noexcept {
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

bool Server::Impl::deliver(Clock::time_point now) {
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

void Server::Impl::distribute() {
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

SessionContext Server::Impl::sessionContext() const {
  return SessionContext{device, shaping, profiles, logLine, options.programNames, &tuning};
}

void Server::Impl::applyTuned(const std::string& profileName, const Shaping& tuned) {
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

void Server::Impl::reportDrops(Client& client) {
  const std::uint64_t dropped = client.session.queue().droppedMotion();
  droppedMotion += dropped - client.droppedReported;
  client.droppedReported = dropped;
}

void Server::Impl::readFrom(Client& client) {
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

}  // namespace spcball::spnav
