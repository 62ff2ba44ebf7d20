// The event server's settings in the configuration file, read one way for every command that
// needs them (serve's start and reload, --check-config, tune): the shaping of the [serve] table,
// the profiles of its [serve.profile.NAME] tables, and the tables of serveTables() beside them.
// Every fault is one message with the file, the line and the key.
#ifndef TOOLS_CONFIG_SERVE_SETTINGS_H_
#define TOOLS_CONFIG_SERVE_SETTINGS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "bridges/spnav/button_map.h"
#include "bridges/spnav/profiles.h"
#include "bridges/spnav/shaping.h"
#include "tools/config/serve_tables.h"

namespace spcball::tools {

// What `serve` hands applications without a configuration: the axes in the applications' frame
// and the device's full deflection as spnav::kApplicationFullScale, nothing else changed.
spnav::Shaping applicationShaping();

struct ServeSettings {
  spnav::Shaping shaping = applicationShaping();  // clients that no profile matches
  std::vector<spnav::Profile> profiles;           // most specific first (spnav::isMoreSpecific)
  spnav::ButtonMaps buttons;                      // [serve.buttons] and the profiles' buttons
  friend bool operator==(const ServeSettings&, const ServeSettings&) = default;
};

// Sets `settings` from the [serve] table of a configuration document
// (tools/config/config_values.h); top-level keys are the driver's and the port's, and are left to
// their readers. What the file leaves out keeps the value `settings` holds. `sourceName` names the
// document in messages. On failure nothing is changed.
bool readServeSettings(const toml::table& document, std::string_view sourceName,
                       ServeSettings& settings, std::string& error,
                       std::span<const ServeTable> tables = serveTables());

// The same from the text of a configuration file, or from the file at `path` as the command
// reads it (tools/config/config_values.h: readConfigFile).
bool readServeSettingsText(std::string_view text, std::string_view sourceName,
                           ServeSettings& settings, std::string& error);
bool readServeSettingsFile(const std::string& path, ServeSettings& settings, std::string& error);

// A warning for the tables that invert z or c, which the applications' frame turns already, or
// nothing: such an inversion was likely set to mend the days when the device's own frame went
// out, and turns the axis against the hand now.
std::optional<std::string> flippedInversionWarning(const ServeSettings& settings);

// What --check-config prints: each client's shaping axis by axis (tools/config/shaping_report.h),
// then what each of serveTables() reports. Lines end in newlines.
std::string serveSettingsReport(const ServeSettings& settings);

}  // namespace spcball::tools

#endif  // TOOLS_CONFIG_SERVE_SETTINGS_H_
