// What the server lets `spcball tune` do while it runs (the kTune requests of protocol.h): show a
// profile's clients' motion beside the device's own, put a new shaping in force for them, and
// read the configuration file again once the tuning client has saved it.
#ifndef BRIDGES_SPNAV_TUNING_H_
#define BRIDGES_SPNAV_TUNING_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridges/spnav/program_names.h"
#include "bridges/spnav/shaping.h"

namespace spcball::spnav {

// Who is at the other end of a connection, as the kernel tells it.
struct PeerCredentials {
  long pid = 0;
  long uid = 0;
  // The process that connected, when the server took a hold on it, until the client's program
  // is known.
  std::shared_ptr<const ProcessHold> process = nullptr;
};

// The server's side of tuning, called on the server's thread.
struct TuningHooks {
  // Clients of this user, and root's, may change settings.
  uid_t serverUid = 0;
  // Puts `shaping` in force for the clients of the profile named `profile` (exactly, regardless
  // of case), or for those of the [serve] shaping when `profile` is empty; a profile that does
  // not exist is added.
  std::function<void(const std::string& profile, const Shaping& shaping)> apply;
  // Reads the configuration file again as on SIGHUP, after a client saved it. Empty: the server
  // cannot; the request fails.
  std::function<void()> reload;
  // The file a reload reads; empty when none is known.
  std::function<std::string()> configFile;
};

// Whether a client may change the server's settings: root, and the server's own user.
bool mayChangeSettings(const std::optional<PeerCredentials>& peer, uid_t serverUid);

// One session's tuning: what it watches, and what it has staged.
struct TuneState {
  bool watching = false;
  std::string profile;  // empty: the [serve] shaping
  std::string nameInProgress;
  int nameStillToCome = -1;
  Shaping staged;
  bool changeLogged = false;
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_TUNING_H_
