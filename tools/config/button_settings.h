// The event server's button maps (bridges/spnav/button_map.h) read from the [serve.buttons]
// table of the configuration file and from the [serve.profile.NAME.buttons] tables (one of the
// tables of serve_tables.h), keyed by the button's number as the device and the live view show
// it, 1 to 12:
//
//   [serve.buttons]
//   1 = "shift"                  # a key chord, held as long as the button
//   2 = "ctrl+z"                 # X11 keysym names joined by "+"
//   3 = "sensitivity-up"         # an action of the server
//   12 = "application"           # to libspnav applications, as every button not named
//
//   [serve.profile."blender*".buttons]
//   1 = "KP_1"                   # what a profile leaves out is [serve.buttons]'
//
// Key names are checked with libX11's XStringToKeysym, which needs no display.
#ifndef TOOLS_CONFIG_BUTTON_SETTINGS_H_
#define TOOLS_CONFIG_BUTTON_SETTINGS_H_

#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "bridges/spnav/button_map.h"

namespace spcball::tools {

// The button tables for --help, without a final line end.
extern const char* const kButtonHelp;

inline constexpr std::string_view kButtonsKey = "buttons";

// "shift", "ctrl+alt+Delete", "sensitivity-up", "application" as a binding, or nothing with
// `why` set to what is wrong with it.
std::optional<spnav::ButtonBinding> parseButtonBinding(std::string_view text, std::string& why);

// Reads one buttons table, `node`, into `maps`: [serve.buttons] into maps.global when `profile`
// is null, else a profile's over maps.global, which must be read first, into a ButtonProfile of
// its own (in place of one of the same name). `table` names it in messages
// ("serve.profile.FreeCAD.buttons"), which give the file, the line and the key of the fault
// ("spcball.toml:7: serve.buttons.3 = "ctrl+zz": ...").
bool readButtonTable(const toml::node& node, std::string_view sourceName, const std::string& table,
                     const std::string* profile, spnav::ButtonMaps& maps, std::string& error);

// What `serve --check-config` prints about the maps: each button that does something other
// than go to the applications, for [serve.buttons] and for each profile that differs. Lines end
// in newlines.
std::string buttonReport(const spnav::ButtonMaps& maps);

}  // namespace spcball::tools

#endif  // TOOLS_CONFIG_BUTTON_SETTINGS_H_
