/*
 * Counts clients in total and per uid, and refuses one when either count is at its limit. A flag
 * and a set of uids remember which refusals were logged, until release() makes room again.
 */
#include "bridges/spnav/admission.h"

namespace spcball::spnav {

bool Admission::admit(const PeerCredentials& peer) {
  if (clients_ >= maxClients_) {
    if (!fullLogged_) {
      fullLogged_ = true;
      log_("turning clients away: " + std::to_string(maxClients_) +
           " clients are connected (further refusals are not logged until one leaves)");
    }
    return false;
  }
  if (clientsOf_[peer.uid] >= maxClientsPerUser_) {
    // insert() reports true only for a uid not yet in the set, so repeated refusals stay silent.
    if (usersAtLimit_.insert(peer.uid).second) {
      log_("turning away the clients of uid " + std::to_string(peer.uid) + " (first pid " +
           std::to_string(peer.pid) + "): " + std::to_string(maxClientsPerUser_) +
           " of theirs are connected (further refusals are not logged until one leaves)");
    }
    return false;
  }
  add(peer.uid);
  return true;
}

void Admission::release(long uid) {
  --clients_;
  const auto user = clientsOf_.find(uid);
  const std::size_t left = user != clientsOf_.end() ? --user->second : 0;
  // Dropping the entry at zero keeps departed users from piling up in the map.
  if (left == 0 && user != clientsOf_.end()) {
    clientsOf_.erase(user);
  }
  if (clients_ < maxClients_) {
    fullLogged_ = false;
  }
  if (left < maxClientsPerUser_) {
    usersAtLimit_.erase(uid);
  }
}

}  // namespace spcball::spnav
