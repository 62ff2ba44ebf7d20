#include "tools/config/port_settings.h"

#include <algorithm>

#include "tools/config/config_values.h"

namespace spcball::tools {
namespace {

std::string lineRateList() {
  std::string list;
  for (std::size_t i = 0; i < kLineRates.size(); ++i) {
    list += (i == 0                       ? ""
             : i + 1 == kLineRates.size() ? " or "
                                          : ", ") +
            std::to_string(kLineRates[i]);
  }
  return list;
}

}  // namespace

std::optional<std::string> portValueForm(std::string_view key) {
  if (key == kDeviceKey) {
    return "the serial port's path in double quotes, such as \"/dev/ttyUSB0\"";
  }
  if (key == kRateKey) {
    return "a line rate of " + lineRateList() + " bits per second";
  }
  return std::nullopt;
}

std::string deviceNamedNote(const std::string& device, const std::string& namedAt) {
  return device + " is the device that " + namedAt +
         " names (--device PATH or --simulator for another)";
}

bool applyPortConfig(PortSettings& settings, const toml::table& document,
                     std::string_view sourceName, std::string& error) {
  const auto fail = [&](const toml::node& node, const std::string& message) {
    error = sourceLine(sourceName, node.source()) + message;
    return false;
  };
  PortSettings updated = settings;
  if (const toml::node* device = document.get(kDeviceKey)) {
    const auto* path = device->as_string();
    if (path == nullptr || path->get().empty()) {
      return fail(*device, std::string(kDeviceKey) + " = " + describeNode(*device) +
                               ": expected the serial port's path, such as \"/dev/ttyUSB0\"; "
                               "leave the key out for the built-in simulated Spaceball");
    }
    updated.device = path->get();
    updated.deviceLine = device->source().begin.line;
  }
  if (const toml::node* rate = document.get(kRateKey)) {
    const auto* number = rate->as_integer();
    if (number == nullptr ||
        std::find(kLineRates.begin(), kLineRates.end(), number->get()) == kLineRates.end()) {
      return fail(*rate, std::string(kRateKey) + " = " + describeNode(*rate) + ": expected " +
                             *portValueForm(kRateKey) + ", as the device runs at");
    }
    updated.rate = static_cast<int>(number->get());
  }
  settings = updated;
  return true;
}

}  // namespace spcball::tools
