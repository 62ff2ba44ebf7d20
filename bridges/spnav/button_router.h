// Where each press and release of a button goes, by the map of the application in focus: to the
// libspnav applications, to the desktop client as a key chord, or to the server as an action.
// A release goes where its press went, whatever the focus or the maps did meanwhile, so that a
// chord is always released with the keys it was pressed with and an application never sees a
// release without its press. No I/O happens here.
#ifndef BRIDGES_SPNAV_BUTTON_ROUTER_H_
#define BRIDGES_SPNAV_BUTTON_ROUTER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/spnav/button_map.h"
#include "bridges/spnav/profiles.h"
#include "bridges/spnav/protocol.h"
#include "bridges/spnav/translator.h"

namespace spcball::spnav {

// A kChordPress or kChordRelease record for the desktop client.
wire::Record chordRecord(std::int32_t kind, int button, const std::vector<std::uint32_t>& keys);

class ButtonRouter {
 public:
  // What one press or release turns into.
  struct Routed {
    bool toApplications = false;
    std::optional<wire::Record> chord;   // for the desktop client
    std::optional<ButtonAction> action;  // a press of a server action, for the server to apply
    std::string profile;                 // whose map routed the press; empty: [serve.buttons]
  };

  // Replaces the maps and the profiles the focused application is matched against, as when the
  // configuration is read again; the focus is matched anew.
  void setMaps(ButtonMaps maps, const std::vector<Profile>& profiles);
  // The focused application as the desktop client tells it: its program's name and its
  // window's class, either possibly empty. The program is matched first, as a libspnav client
  // that gives no name is; the class where no profile matches the program. Answers whether a
  // profile matched.
  bool setFocus(std::string_view program, std::string_view windowClass);
  // The profile whose map applies now; empty while [serve.buttons] does.
  const std::string& focusedProfile() const { return focusedName_; }
  const ButtonMap& currentMap() const;

  // `record` is a press or a release. A chord pressed while no desktop client is attached goes
  // nowhere, and so does its release.
  Routed route(const DeviceRecord& record, bool desktopAttached);

  // The releases of every chord still held, in ascending button order: they count as released
  // from then on, and the buttons' own releases later go nowhere.
  std::vector<wire::Record> releaseChords();

 private:
  // Where a press went, kept until its release.
  struct Held {
    ButtonAction action = ButtonAction::kApplication;
    std::vector<std::uint32_t> keys;  // kChord, when delivered to the desktop client
  };

  void match();

  ButtonMaps maps_;
  std::vector<Profile> matchable_;  // the profiles' names, for chooseProfile
  std::string program_;
  std::string windowClass_;
  const ButtonMap* focused_ = nullptr;
  std::string focusedName_;
  std::array<std::optional<Held>, kButtonCount> held_;
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_BUTTON_ROUTER_H_
