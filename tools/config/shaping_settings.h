// The event server's shaping (bridges/spnav/shaping.h) read from the [serve] table of the
// configuration file, and its profiles per application (bridges/spnav/profiles.h). A missing
// table or key leaves the shaping it starts from.
//
//   DominantAxisOnly = true   # driver options come first: keys after [serve] belong to it
//
//   [serve]
//   full_scale = 350          # the output at full deflection, or "raw"
//   sensitivity = 1.5         # every axis, 1/1024 to 1024
//   dead_zone = 20            # every axis unless its own table says otherwise, 0 to 32767
//
//   [serve.y]                 # one table per device axis: x, y, z, a, b, c
//   invert = true
//
//   [serve.a]
//   sensitivity = 0.5         # on top of the global one
//   dead_zone = 60
//   map = "rz"                # the output axis: x, y, z, rx, ry, rz, or "none"
//
//   [serve.c]
//   map = "rx"
//
//   [serve.profile.FreeCAD]   # clients that call themselves FreeCAD (in any case)
//   sensitivity = 0.5         # in place of [serve]'s; what a profile leaves out is [serve]'s
//   [serve.profile.FreeCAD.b]
//   invert = true
//
//   [serve.profile."blender*"]
//   dead_zone = 40            # axis a keeps its own 60: an axis's own dead zone wins
#ifndef TOOLS_CONFIG_SHAPING_SETTINGS_H_
#define TOOLS_CONFIG_SHAPING_SETTINGS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "bridges/spnav/profiles.h"
#include "bridges/spnav/shaping.h"

namespace spcball::tools {

// The [serve] table for --help, without a final line end.
extern const char* const kShapingHelp;

// What the value of `key` must look like in [serve] or a profile (`axisTable` empty), or in one
// of their axis tables (`axisTable` "x" ... "c"); nothing for a key these tables do not hold.
std::optional<std::string> shapingValueForm(std::string_view axisTable, std::string_view key);

// A name as a TOML key ("FreeCAD", "\"blender*\""): bare when it may be, else quoted.
std::string keyText(std::string_view name);

// The shaping part of readServeSettings (tools/config/serve_settings.h), which is what the
// commands call: sets `shaping` from the [serve] table of a configuration document
// (tools/config/config_values.h) and `profiles` from its [serve.profile.NAME] tables, most
// specific first (spnav::isMoreSpecific). Keys of `otherTables`, in [serve] and in each profile,
// are passed over for their own readers; top-level keys are driver options. A profile starts from
// [serve] and overrides it key by key. Every result is checked as the server checks it
// (spnav::shapingError); two profile names that differ only in case are refused. `sourceName`
// names the document in messages, which give the line and the key of the fault ("spcball.toml:4:
// serve.profile.FreeCAD.x.sensitivity = 0: ..."). On failure nothing is changed.
bool readShapingTables(const toml::table& document, std::string_view sourceName,
                       std::span<const std::string_view> otherTables, spnav::Shaping& shaping,
                       std::vector<spnav::Profile>& profiles, std::string& error);

// The tables that invert an axis which the applications' frame turns (z, c), as a person wrote
// them ("[serve.z], [serve.profile."blender*".c]"), or empty; a profile is named only where it
// differs from [serve]. Such an inversion was likely set to mend the days when the device's own
// frame went out, and turns the axis against the hand now.
std::string tablesInvertingFlippedAxes(const spnav::Shaping& global,
                                       const std::vector<spnav::Profile>& profiles);

}  // namespace spcball::tools

#endif  // TOOLS_CONFIG_SHAPING_SETTINGS_H_
