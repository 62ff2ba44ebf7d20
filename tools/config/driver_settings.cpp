#include "tools/config/driver_settings.h"

#include <algorithm>

#include "host/letter_case.h"
#include "tools/config/config_values.h"

namespace spcball::tools {
namespace {

std::string unknownKey(std::string_view key) {
  return "unknown option " + quoted(key) + " (known: " + knownOptionKeys() + ")";
}

std::string badValue(std::string_view key, const std::string& shown) {
  return "option " + std::string(key) + " takes on/off, true/false, yes/no or 1/0, not " + shown;
}

}  // namespace

const DriverOptionInfo* findDriverOption(std::string_view key) {
  const std::string folded = host::lowered(key);
  for (const auto& option : kDriverOptions) {
    if (host::lowered(option.key) == folded) {
      return &option;
    }
  }
  return nullptr;
}

std::string knownOptionKeys() {
  std::string keys;
  for (const auto& option : kDriverOptions) {
    keys += (keys.empty() ? "" : ", ") + std::string(option.key);
  }
  return keys;
}

bool applyOptionAssignment(DriverSettings& settings, std::string_view assignment,
                           std::string& error) {
  const std::size_t equals = assignment.find('=');
  if (equals == std::string_view::npos) {
    error = "--option " + quoted(assignment) + ": expected KEY=VALUE";
    return false;
  }
  const std::string_view key = assignment.substr(0, equals);
  const std::string_view value = assignment.substr(equals + 1);
  const DriverOptionInfo* option = findDriverOption(key);
  if (option == nullptr) {
    error = "--option " + quoted(assignment) + ": " + unknownKey(key);
    return false;
  }
  const auto on = host::parseBoolean(value);
  if (!on) {
    error = "--option " + quoted(assignment) + ": " + badValue(option->key, quoted(value));
    return false;
  }
  settings.*(option->value) = *on;
  return true;
}

bool applyDriverConfig(DriverSettings& settings, const toml::table& document,
                       std::string_view sourceName, std::string& error) {
  DriverSettings updated = settings;
  for (const auto& [key, node] : document) {
    if ((key.str() == kServeTable && node.is_table()) ||
        std::find(kPortKeys.begin(), kPortKeys.end(), key.str()) != kPortKeys.end()) {
      continue;
    }
    const DriverOptionInfo* option = findDriverOption(key.str());
    if (option == nullptr) {
      error = sourceLine(sourceName, key.source()) + "unknown key " + quoted(key.str()) +
              " (known: " + std::string(kDeviceKey) + ", " + std::string(kRateKey) + ", " +
              knownOptionKeys() + " and the [" + std::string(kServeTable) + "] table)";
      return false;
    }
    const auto on = tomlBoolean(node);
    if (!on) {
      error = sourceLine(sourceName, node.source()) + badValue(option->key, describeNode(node));
      return false;
    }
    updated.*(option->value) = *on;
  }
  settings = updated;
  return true;
}

std::optional<std::string> buttonsOnlyNote(const DriverSettings& settings) {
  if (settings.transEnable || settings.rotEnable) {
    return std::nullopt;
  }
  return "note: TransEnable and RotEnable are both off: only the buttons will come, no motion";
}

void publish(const DriverSettings& settings, host::OptionTable& table,
             std::string_view deviceName) {
  for (const auto& option : kDriverOptions) {
    table.set(deviceName, option.key, settings.*(option.value) ? "on" : "off");
  }
}

}  // namespace spcball::tools
