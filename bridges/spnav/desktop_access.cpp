/*
 * Judges a client's claim to the desktop place by user ids, running the seat check only for a uid
 * that is neither root's nor the server's own.
 */
#include "bridges/spnav/desktop_access.h"

#include <systemd/sd-login.h>

namespace spcball::spnav {

bool activeAtSeat(long uid) {
  if (uid < 0) {
    return false;
  }
  // A negative result (logind gave no answer) and zero seats both count as not active.
  return ::sd_uid_get_seats(static_cast<uid_t>(uid), 1, nullptr) > 0;
}

bool mayHoldKeys(const PeerCredentials& peer, uid_t serverUid, const SeatCheck& atSeat) {
  return peer.uid == 0 || peer.uid == static_cast<long>(serverUid) || (atSeat && atSeat(peer.uid));
}

AttachDecision decideAttach(const std::optional<PeerCredentials>& newcomer,
                            const std::optional<PeerCredentials>& attached, uid_t serverUid,
                            const SeatCheck& atSeat) {
  if (!newcomer || !mayHoldKeys(*newcomer, serverUid, atSeat)) {
    return AttachDecision::kRefuse;
  }
  if (!attached) {
    return AttachDecision::kAttach;
  }
  // With serverUid 1000, user 1001 attached and still at the seat, a newcomer of uid 1000 meets
  // none of these conditions and is refused.
  if (attached->uid == newcomer->uid || newcomer->uid == 0 ||
      !mayHoldKeys(*attached, serverUid, atSeat)) {
    return AttachDecision::kReplace;
  }
  return AttachDecision::kRefuse;
}

}  // namespace spcball::spnav
