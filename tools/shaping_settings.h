// The event server's shaping (bridges/spnav/shaping.h) read from the [serve] table of the
// configuration file. A missing table or key leaves the shaping it starts from.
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
#ifndef TOOLS_SHAPING_SETTINGS_H_
#define TOOLS_SHAPING_SETTINGS_H_

#include <string>
#include <string_view>

#include "bridges/spnav/shaping.h"

namespace spcball::tools {

// The [serve] table for --help, without a final line end.
extern const char* const kShapingHelp;

// Sets `shaping` from the [serve] table of a TOML document; top-level keys are driver options
// and are left to applyConfigText. The result is checked as the server checks it
// (spnav::shapingError). `sourceName` names the document in messages, which give the line and
// the key of the fault ("spcball.toml:4: serve.x.sensitivity = 0: ..."). On failure `shaping`
// is unchanged.
bool applyShapingConfigText(spnav::Shaping& shaping, std::string_view text,
                            std::string_view sourceName, std::string& error);

}  // namespace spcball::tools

#endif  // TOOLS_SHAPING_SETTINGS_H_
