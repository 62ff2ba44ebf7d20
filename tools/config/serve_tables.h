// The tables that [serve] and each [serve.profile.NAME] may hold beside the shaping keys, each
// read by a reader of its own: a new table is one entry in serveTables() (serve_tables.cpp) and
// a file of its own, which keeps what it reads in a member of ServeSettings.
//
//   [serve.KEY]                  # read with `profile` null
//   [serve.profile.FreeCAD.KEY]  # read with `profile` "FreeCAD", after [serve.KEY]
#ifndef TOOLS_CONFIG_SERVE_TABLES_H_
#define TOOLS_CONFIG_SERVE_TABLES_H_

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace spcball::tools {

struct ServeSettings;

// Where a table stands, for its reader and its messages.
struct ServeTablePlace {
  std::string_view sourceName;  // the file, as messages name it
  const std::string* profile;   // the profile's name as the file spells it; null for [serve]
  std::string table;            // "serve.KEY", "serve.profile.FreeCAD.KEY": how messages name it
};

struct ServeTable {
  std::string_view key;
  // Reads `node` (which may be no table at all) into `settings`, or answers false with `error`,
  // a message that gives the file, the line and the key ("spcball.toml:12: serve.KEY.1 = ...").
  std::function<bool(const toml::node& node, const ServeTablePlace& place, ServeSettings& settings,
                     std::string& error)>
      read;
  // What --check-config prints of it after the shaping, lines ending in newlines; may be empty.
  std::function<std::string(const ServeSettings& settings)> report;
  // What the value of the table's key `key` must look like ("a key chord in double quotes"),
  // for a value the TOML parser cannot read; may be empty, or answer nothing.
  std::function<std::optional<std::string>(std::string_view key)> valueForm;
};

// Every table that the configuration's [serve] holds besides the shaping and the profiles.
std::span<const ServeTable> serveTables();

}  // namespace spcball::tools

#endif  // TOOLS_CONFIG_SERVE_TABLES_H_
