// Who may be the server's one desktop client, the client that turns buttons into keys in a
// graphical session. Whoever holds that place gets the keys the device's buttons stand for, and
// an application there could be made to act on them; so only a user who could sit at the device
// may take it, and never from another user who still may:
//   - root and the server's own user may always;
//   - another user only while one of their sessions is the active one at a seat (logind's
//     view: the person at the keyboard and screen), since the device is at a seat too.
// A client of the same user as the attached one replaces it (a new login, a restarted desktop
// part); a client of another user replaces it only when the attached client's user may no
// longer hold the place (their session went to the background as the newcomer's came to the
// front) or when the newcomer is root.
#ifndef BRIDGES_SPNAV_DESKTOP_ACCESS_H_
#define BRIDGES_SPNAV_DESKTOP_ACCESS_H_

#include <sys/types.h>

#include <functional>
#include <optional>

#include "bridges/spnav/tuning.h"

namespace spcball::spnav {

// Whether the user has an active session at a seat.
using SeatCheck = std::function<bool(long uid)>;

// Asks logind. False when it does not run, as in a container: then only root and the server's
// own user may attach.
bool activeAtSeat(long uid);

enum class AttachDecision { kAttach, kReplace, kRefuse };

bool mayHoldKeys(const PeerCredentials& peer, uid_t serverUid, const SeatCheck& atSeat);

// `attached`: the credentials of the client attached now, if any.
AttachDecision decideAttach(const std::optional<PeerCredentials>& newcomer,
                            const std::optional<PeerCredentials>& attached, uid_t serverUid,
                            const SeatCheck& atSeat);

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_DESKTOP_ACCESS_H_
