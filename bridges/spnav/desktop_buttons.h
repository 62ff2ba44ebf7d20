// The server's side of the button maps: which client is the desktop client (see
// desktop_access.h), the focused application it reports, and what each device record becomes on
// its way to the clients: a button for the applications, a chord for the desktop client, an
// action of the server (applied here, and logged once when it changes what clients get), or
// motion filtered by the server's switches (motion_modes.h). Runs on the server's thread; no I/O
// happens here.
#ifndef BRIDGES_SPNAV_DESKTOP_BUTTONS_H_
#define BRIDGES_SPNAV_DESKTOP_BUTTONS_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridges/spnav/button_map.h"
#include "bridges/spnav/button_router.h"
#include "bridges/spnav/desktop_access.h"
#include "bridges/spnav/motion_modes.h"
#include "bridges/spnav/profiles.h"
#include "bridges/spnav/protocol.h"
#include "bridges/spnav/shaping.h"
#include "bridges/spnav/translator.h"
#include "bridges/spnav/tuning.h"

namespace spcball::spnav {

struct DesktopButtonHooks {
  uid_t serverUid = 0;
  SeatCheck atSeat;
  std::function<void(const std::string&)> log;
  // The shaping in force for the profile named (exactly, regardless of case; empty: [serve]),
  // and a new one for it, as a tuning client puts one in force: live, until the configuration
  // is read again. Empty: the sensitivity actions do nothing.
  std::function<Shaping(const std::string& profile)> shapingOf;
  std::function<void(const std::string& profile, const Shaping& shaping)> apply;
};

class DesktopButtons {
 public:
  explicit DesktopButtons(DesktopButtonHooks hooks) : hooks_(std::move(hooks)) {}

  void setMaps(ButtonMaps maps, const std::vector<Profile>& profiles) {
    router_.setMaps(std::move(maps), profiles);
  }

  // kDesktopAttach from client `id`, whose label names it in the log: whether it is the desktop
  // client now. One it replaces is to get the releases of the chords it holds (takeHandover()).
  bool attach(unsigned id, const std::optional<PeerCredentials>& peer, const std::string& label);
  // What the server is to do since the last call: send each client replaced the releases of the
  // chords it held, and keep no client that attached across a restart (its desktop part
  // attaches again to the next process).
  struct Replaced {
    unsigned id = 0;
    std::vector<wire::Record> releases;
  };
  struct Handover {
    std::vector<Replaced> replaced;
    std::vector<unsigned> attached;
  };
  Handover takeHandover() { return std::exchange(handover_, Handover{}); }
  // kDesktopFocus's string from client `id`, "PROGRAM\nCLASS": answers whether a profile
  // matched. Ignored, and false, from a client that is not the desktop client.
  bool focus(unsigned id, std::string_view text);
  // Client `id` went: if it was the desktop client, its chords count as released and the focus
  // is no longer known.
  void leave(unsigned id);
  std::optional<unsigned> client() const { return client_; }

  // What a device record becomes. Motion: filtered by the switches, for the applications.
  struct Dispatched {
    bool toApplications = false;
    std::optional<wire::Record> toDesktop;
  };
  Dispatched dispatch(DeviceRecord& record);

  // The releases of every chord held, for the desktop client before the server stops.
  std::vector<wire::Record> releaseChords() { return router_.releaseChords(); }

  const MotionModes& modes() const { return modes_; }

 private:
  void perform(ButtonAction action, int button, const std::string& profile);
  void log(const std::string& line) const {
    if (hooks_.log) {
      hooks_.log(line);
    }
  }

  DesktopButtonHooks hooks_;
  ButtonRouter router_;
  MotionModes modes_;
  std::optional<unsigned> client_;
  std::optional<PeerCredentials> clientPeer_;
  Handover handover_;
  std::set<unsigned> refusalsLogged_;
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_DESKTOP_BUTTONS_H_
