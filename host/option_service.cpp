// The option half of the host services (host/services.h): iqGetConfig, which answers a driver
// from the table of per-device options a program fills.
#include <charconv>

#include "host/letter_case.h"
#include "host/services.h"
#include "iq/iq.h"

namespace spcball::host {
namespace {

// Accepts a whole decimal number only: from_chars stops at the first character that does not fit,
// so "12x" leaves `stop` short of `end` and is refused, as are "+5", " 5" and values beyond 32
// bits.
std::optional<std::int32_t> parseInteger(std::string_view text) {
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end || text.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<bool> parseBoolean(std::string_view text) {
  const std::string word = lowered(text);
  if (word == "on" || word == "true" || word == "yes" || word == "1") {
    return true;
  }
  if (word == "off" || word == "false" || word == "no" || word == "0") {
    return false;
  }
  // Neither on nor off, which the caller must be able to tell from a plain false.
  return std::nullopt;
}

void OptionTable::set(std::string_view deviceName, std::string_view key, std::string value) {
  std::lock_guard lock(mutex_);
  // Keys are stored in lower case and looked up the same way, so their case does not matter; the
  // device name is kept as given. Setting a key again replaces its value.
  values_[{std::string(deviceName), lowered(key)}] = std::move(value);
}

std::optional<std::string> OptionTable::find(std::string_view deviceName,
                                             std::string_view key) const {
  std::lock_guard lock(mutex_);
  const std::string lookupKey = lowered(key);
  // The device's own entry wins over the one for kAnyDevice.
  for (std::string_view name : {deviceName, kAnyDevice}) {
    if (auto it = values_.find({std::string(name), lookupKey}); it != values_.end()) {
      // A copy, so the caller can use it after the lock is gone.
      return it->second;
    }
  }
  return std::nullopt;
}

void OptionTable::clear() {
  std::lock_guard lock(mutex_);
  values_.clear();
}

OptionTable& hostOptions() {
  static OptionTable table;
  return table;
}

}  // namespace spcball::host

extern "C" {

int32_t iqGetConfig(iqDevice* device, const char* key, int32_t kind, int32_t fallback) {
  if (device == nullptr || device->name == nullptr || key == nullptr) {
    return fallback;
  }
  // No exception may leave through the C interface, so the lookup and the parsing stay inside the
  // try.
  try {
    const auto value = spcball::host::hostOptions().find(device->name, key);
    if (!value) {
      return fallback;
    }
    if (kind == IQ_CONFIG_BOOLEAN) {
      if (const auto on = spcball::host::parseBoolean(*value)) {
        return *on ? 1 : 0;
      }
    } else if (const auto number = spcball::host::parseInteger(*value)) {
      return *number;
    }
    ErrorF("host: option %s of %s: \"%s\" does not read as %s; using %d\n", key, device->name,
           value->c_str(), kind == IQ_CONFIG_BOOLEAN ? "on or off" : "a number", fallback);
  } catch (...) {
    // Out of memory while copying a value: the fallback is the only answer left.
  }
  return fallback;
}

}  // extern "C"
