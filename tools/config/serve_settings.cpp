/*
 * Reads everything below [serve] in a configuration document and renders the result as a warning
 * and a report. Text and files are parsed first, and both end in readServeSettings, which works in
 * two passes: the shaping and the profiles, then the tables of the other readers, first those in
 * [serve] and then those of each profile. The order matters, since the first pass refuses
 * malformed tables that the second dereferences without a test. Both passes fill one working copy
 * of the settings, which reaches the caller only when they have succeeded.
 */
#include "tools/config/serve_settings.h"

#include <vector>

#include "tools/config/config_values.h"
#include "tools/config/shaping_report.h"
#include "tools/config/shaping_settings.h"

namespace spcball::tools {
namespace {

constexpr std::string_view kProfileKey = "profile";

// Hands each of `tables` that `holder` has to its reader.
bool readOtherTables(const toml::table& holder, std::span<const ServeTable> tables,
                     std::string_view sourceName, const std::string* profile,
                     const std::string& holderName, ServeSettings& settings, std::string& error) {
  // Goes by the order of the span, not of the file, and looks only for keys it knows: the
  // shaping's reader has refused the unknown ones by then. An absent key leaves the settings as
  // they are.
  for (const ServeTable& table : tables) {
    if (const toml::node* node = holder.get(table.key)) {
      const ServeTablePlace place{sourceName, profile, holderName + "." + std::string(table.key)};
      if (!table.read(*node, place, settings, error)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

spnav::Shaping applicationShaping() {
  spnav::Shaping shaping;
  shaping.frame = spnav::Frame::kApplication;
  shaping.fullScale = spnav::kApplicationFullScale;
  return shaping;
}

bool readServeSettings(const toml::table& document, std::string_view sourceName,
                       ServeSettings& settings, std::string& error,
                       std::span<const ServeTable> tables) {
  // The shaping's reader passes over these keys; without the list it would refuse [serve.KEY] as
  // an unknown key.
  std::vector<std::string_view> otherKeys;
  for (const ServeTable& table : tables) {
    otherKeys.push_back(table.key);
  }
  ServeSettings read = settings;
  if (!readShapingTables(document, sourceName, otherKeys, read.shaping, read.profiles, error)) {
    return false;
  }
  // The shaping's reader has refused a [serve] or a profile that is no table.
  const toml::table* serve = document[kServeTable].as_table();
  if (serve != nullptr) {
    const std::string serveName(kServeTable);
    if (!readOtherTables(*serve, tables, sourceName, nullptr, serveName, read, error)) {
      return false;
    }
    if (const toml::table* profiles = (*serve)[kProfileKey].as_table()) {
      for (const auto& [key, node] : *profiles) {
        const std::string name(key.str());
        // The reader gets the name as the file spells it, while messages get keyText's form, which
        // puts a name such as blender* in quotes.
        if (!readOtherTables(*node.as_table(), tables, sourceName, &name,
                             serveName + "." + std::string(kProfileKey) + "." + keyText(name), read,
                             error)) {
          return false;
        }
      }
    }
  }
  settings = std::move(read);
  return true;
}

bool readServeSettingsText(std::string_view text, std::string_view sourceName,
                           ServeSettings& settings, std::string& error) {
  const auto document = parseConfigText(text, sourceName, error);
  return document && readServeSettings(*document, sourceName, settings, error);
}

bool readServeSettingsFile(const std::string& path, ServeSettings& settings, std::string& error) {
  const auto document = readConfigFile(path, error);
  return document && readServeSettings(*document, path, settings, error);
}

std::optional<std::string> flippedInversionWarning(const ServeSettings& settings) {
  const std::string tables = tablesInvertingFlippedAxes(settings.shaping, settings.profiles);
  if (tables.empty()) {
    return std::nullopt;
  }
  return "note: z and c now reach applications in their frame by default (z into the screen), "
         "so that every axis moves the scene with the hand; invert = true in " +
         tables +
         " turns its axis against the hand now: remove it if it was set to mend the old default";
}

std::string serveSettingsReport(const ServeSettings& settings) {
  std::string report = shapingReport(settings.shaping, settings.profiles);
  for (const ServeTable& table : serveTables()) {
    // An entry may leave its report empty, and calling an empty std::function throws
    // std::bad_function_call.
    if (table.report) {
      report += table.report(settings);
    }
  }
  return report;
}

}  // namespace spcball::tools
