// One connected client as the server keeps it: its socket, its session, the pacing of its writes
// and why it is to go, if it is.
#ifndef BRIDGES_SPNAV_CLIENT_H_
#define BRIDGES_SPNAV_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridges/spnav/session.h"
#include "bridges/spnav/tuning.h"
#include "bridges/spnav/write_pacing.h"

namespace spcball::spnav {

struct Client {
  using Clock = std::chrono::steady_clock;

  Client(int descriptor, Session served, const PeerCredentials& peer, Clock::time_point now)
      : fd(descriptor), session(std::move(served)), connectedAt(now), uid(peer.uid) {}

  bool gone() const { return !goneBecause.empty(); }
  // The client is to go for what it did, or failed to do.
  void drop(std::string why) {
    goneBecause = std::move(why);
    stuck = true;
  }
  // Motion records that its queue dropped since the last call.
  std::uint64_t newlyDroppedMotion() {
    const std::uint64_t dropped = session.queue().droppedMotion();
    return dropped - std::exchange(droppedReported, dropped);
  }

  int fd;
  Session session;
  Clock::time_point connectedAt;
  long uid;
  WritePacing pacing;
  // session.changes() when the keeper was last given the state; none yet.
  std::optional<std::uint64_t> savedChanges;
  std::uint64_t droppedReported = 0;
  std::string goneBecause;  // set: the client is removed at the end of the round
  bool stuck = false;       // and for what it did: "dropped"
};

using Clients = std::vector<std::unique_ptr<Client>>;

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_CLIENT_H_
