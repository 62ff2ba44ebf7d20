// What each of the device's buttons does: go to the libspnav applications as a press and a
// release (the default), hold a key chord in the user's graphical session for as long as the
// button is down, or change what the server sends (a sensitivity step, translations, rotations
// or the dominant axis on and off). There is one map for the applications no profile matches,
// and one per profile, chosen by the application that has the keyboard focus.
#ifndef BRIDGES_SPNAV_BUTTON_MAP_H_
#define BRIDGES_SPNAV_BUTTON_MAP_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/spnav/protocol.h"
#include "bridges/spnav/translator.h"

namespace spcball::spnav {

enum class ButtonAction : std::uint8_t {
  kApplication,
  kChord,
  kSensitivityUp,
  kSensitivityDown,
  kTranslationToggle,
  kRotationToggle,
  kDominantAxisToggle,
};

// The name a configuration file gives an action other than a chord ("sensitivity-up",
// "application"), or empty for kChord.
std::string_view buttonActionName(ButtonAction action);
// The action of that name, or nothing (a chord, or a mistake).
std::optional<ButtonAction> buttonActionNamed(std::string_view name);

struct ButtonBinding {
  ButtonAction action = ButtonAction::kApplication;
  // kChord: X11 keysyms, modifiers first, in the order written; 1 to wire::kMaxChordKeys.
  std::vector<std::uint32_t> keys;
  // kChord: as the user wrote it ("ctrl+z"), for the log.
  std::string chord;

  friend bool operator==(const ButtonBinding&, const ButtonBinding&) = default;
};

// Indexed by the button as libspnav numbers it, 0 to 11 (the device's and the live view's 1
// to 12).
using ButtonMap = std::array<ButtonBinding, kButtonCount>;

// A profile's map, with what it leaves out filled in from the one of [serve.buttons].
struct ButtonProfile {
  std::string name;  // a profile's name, exact or pattern (profiles.h)
  ButtonMap buttons;

  friend bool operator==(const ButtonProfile&, const ButtonProfile&) = default;
};

struct ButtonMaps {
  ButtonMap global;  // where the focus is unknown, or its profile has no buttons of its own
  // The profiles that name buttons. The focused application's profile is chosen among all the
  // profiles (profiles.h), as its motion's is; one not here has the global map.
  std::vector<ButtonProfile> profiles;

  friend bool operator==(const ButtonMaps&, const ButtonMaps&) = default;
};

// What is wrong with a map (a chord with no keys or too many, keys on an action), or nothing.
std::optional<std::string> buttonMapError(const ButtonMap& map);

// The same for every map, naming the one at fault ("[serve.buttons]: button 3: ...").
std::optional<std::string> buttonMapsError(const ButtonMaps& maps);

// "ctrl+z", "sensitivity-up", "application": how a binding is written and logged.
std::string describe(const ButtonBinding& binding);

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_BUTTON_MAP_H_
