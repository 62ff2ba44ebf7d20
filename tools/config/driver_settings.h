// The driver options a user can set on the command line (--option KEY=VALUE) and in a TOML
// configuration file (--config FILE), read into one record. Every function here answers bad input
// with a message that names it, never with an exception or a crash.
#ifndef TOOLS_CONFIG_DRIVER_SETTINGS_H_
#define TOOLS_CONFIG_DRIVER_SETTINGS_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "host/services.h"

namespace spcball::tools {

struct DriverSettings {
  bool dominantAxisOnly = false;
  bool transEnable = true;
  bool rotEnable = true;
  friend bool operator==(const DriverSettings&, const DriverSettings&) = default;
};

struct DriverOptionInfo {
  std::string_view key;  // as the driver asks for it
  bool DriverSettings::*value;
  std::string_view meaning;  // for --help, which adds the default
};

inline constexpr std::array<DriverOptionInfo, 3> kDriverOptions{{
    {"DominantAxisOnly", &DriverSettings::dominantAxisOnly,
     "report only the largest translation and the largest rotation"},
    {"TransEnable", &DriverSettings::transEnable, "report translations x, y, z"},
    {"RotEnable", &DriverSettings::rotEnable, "report rotations a, b, c"},
}};

// The option whose key is `key` in any letter case, or null.
const DriverOptionInfo* findDriverOption(std::string_view key);

// "DominantAxisOnly, TransEnable, RotEnable": for messages and help.
std::string knownOptionKeys();

// Sets one option from "KEY=VALUE". Keys are matched without regard to letter case; values are
// on/off, true/false, yes/no or 1/0. On failure `settings` is unchanged and `error` says what is
// wrong with the assignment.
bool applyOptionAssignment(DriverSettings& settings, std::string_view assignment,
                           std::string& error);

// Sets the options that a configuration document (tools/config/config_values.h) gives as top-level
// keys: TOML booleans, the integers 0 and 1, or strings that read as booleans. A [serve] table is
// the event server's and the port keys (device, rate) are the command's; both are passed over here,
// so that one file serves every command. `sourceName` names the document in messages, which also
// give the line of the fault. On failure `settings` is unchanged.
//
//   # spcball.toml
//   DominantAxisOnly = true
//   RotEnable = "off"
bool applyDriverConfig(DriverSettings& settings, const toml::table& document,
                       std::string_view sourceName, std::string& error);

// A note for settings that leave the device nothing to report but its buttons (TransEnable and
// RotEnable both off), or nothing.
std::optional<std::string> buttonsOnlyNote(const DriverSettings& settings);

// Enters the settings into `table` for the device `deviceName`, where iqGetConfig finds them.
void publish(const DriverSettings& settings, host::OptionTable& table, std::string_view deviceName);

}  // namespace spcball::tools

#endif  // TOOLS_CONFIG_DRIVER_SETTINGS_H_
