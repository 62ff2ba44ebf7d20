/*
 * Keeps the configuration text as last read or saved, the list of key settings made since, and the
 * text the two give together. step(), type() and setButton() each make one KeySetting, which set()
 * puts over the saved text with the others and reads back through resolve(). revert() drops the
 * list, and rebase() puts it onto another text. While the changes do not read, `shaping_` is empty
 * and `error_` says why, and `lastShaping_` still serves for display and for the next step.
 */
#include "tools/tune/tune_settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <toml++/toml.h>

#include "bridges/spnav/profiles.h"
#include "host/services.h"
#include "tools/config/button_settings.h"
#include "tools/config/config_values.h"
#include "tools/config/serve_settings.h"

namespace spcball::tools {
namespace {

using spnav::kAxisCount;

constexpr std::array<const char*, kAxisCount> kDeviceAxes{"x", "y", "z", "a", "b", "c"};
constexpr std::array<const char*, kAxisCount> kOutputAxes{"x", "y", "z", "rx", "ry", "rz"};
constexpr const char* kNoOutput = "none";
constexpr std::int64_t kDeadZoneStep = 10;
constexpr std::int64_t kFullScaleStep = 10;

// A sensitivity as TOML writes it, always with a point, so that it reads as the number it is.
std::string decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  std::string result = text;
  // "%.10g" writes 2.0 as "2", which TOML takes for an integer, so it becomes "2.0". A text such
  // as "1e-05" is a TOML float already and stays as it is.
  if (result.find_first_of(".e") == std::string::npos) {
    result += ".0";
  }
  return result;
}

std::string printed(const toml::node& node) {
  std::ostringstream text;
  node.visit([&](const auto& value) { text << value; });
  return text.str();
}

std::optional<std::int64_t> wholeNumber(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "12a" stops at the "a" and gives nothing, as do an
  // empty text, a leading "+" and a value too large for 64 bits.
  if (failed != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

const char* keyName(SettingKey key) {
  switch (key) {
    case SettingKey::kFullScale:
      return "full_scale";
    case SettingKey::kSensitivity:
      return "sensitivity";
    case SettingKey::kDeadZone:
      return "dead_zone";
    case SettingKey::kInvert:
      return "invert";
    case SettingKey::kMap:
      return "map";
  }
  return "";
}

const char* deviceAxisName(int axis) {
  return kDeviceAxes.at(static_cast<std::size_t>(axis));
}

const char* outputAxisName(int output) {
  return output == spnav::kNoAxis ? kNoOutput : kOutputAxes.at(static_cast<std::size_t>(output));
}

spnav::Shaping profileShaping(const ServeSettings& settings, const std::string& profile) {
  const spnav::Profile* named = spnav::profileNamed(settings.profiles, profile);
  return named != nullptr ? named->shaping : settings.shaping;
}

// Returns a reference into `settings`, which must therefore outlive its use; resolve() copies the
// map before its own settings go. An empty `profile` skips every named map and gets the global
// one.
const spnav::ButtonMap& profileButtons(const ServeSettings& settings, const std::string& profile) {
  for (const spnav::ButtonProfile& each : settings.buttons.profiles) {
    if (!profile.empty() && spnav::sameProfileName(each.name, profile)) {
      return each.buttons;
    }
  }
  return settings.buttons.global;
}

TuneSettings::TuneSettings(std::string fileText, std::string profile, std::string sourceName)
    : profile_(std::move(profile)), sourceName_(std::move(sourceName)) {
  // Changes go into the profile's table as the file spells its name, whatever case it was
  // asked for in. A text that does not read is told by rebase().
  ServeSettings read;
  std::string why;
  if (readServeSettingsText(fileText, sourceName_, read, why)) {
    if (const spnav::Profile* named = spnav::profileNamed(read.profiles, profile_)) {
      profile_ = named->name;
    }
  }
  // With no changes made yet, this fills in the saved and the current fields alike. It runs after
  // `profile_` has its final spelling, because resolve() and table() both use that name.
  if (!rebase(fileText, why)) {
    throw std::invalid_argument(why);
  }
}

// Writes `shaping` and `buttons` only when the text reads. Callers rely on this: an optional
// passed in empty stays empty on failure.
bool TuneSettings::resolve(const std::string& text, std::optional<spnav::Shaping>& shaping,
                           spnav::ButtonMap& buttons, std::string& why) const {
  ServeSettings read;
  if (!readServeSettingsText(text, sourceName_, read, why)) {
    return false;
  }
  shaping = profileShaping(read, profile_);
  buttons = profileButtons(read, profile_);
  return true;
}

// For a profile FreeCAD, axis -1 gives serve, profile, FreeCAD, and axis 3 adds "a". Without a
// profile, axis 3 gives serve, a.
std::vector<std::string> TuneSettings::table(int axis) const {
  std::vector<std::string> path{"serve"};
  if (!profile_.empty()) {
    path.insert(path.end(), {"profile", profile_});
  }
  if (axis >= 0) {
    path.emplace_back(kDeviceAxes.at(static_cast<std::size_t>(axis)));
  }
  return path;
}

// Looks only at what the text itself spells out, with no defaults filled in. A text that does not
// parse, a missing table and a missing key all give nothing.
std::optional<std::string> TuneSettings::given(const std::string& text, const SettingCell& cell,
                                               std::optional<std::vector<std::string>> path) const {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  const toml::node* node = &document;
  for (const std::string& name : path.value_or(table(cell.axis))) {
    node = node->is_table() ? node->as_table()->get(name) : nullptr;
    if (node == nullptr) {
      return std::nullopt;
    }
  }
  const toml::node* value = node->is_table() ? node->as_table()->get(keyName(cell.key)) : nullptr;
  return value != nullptr ? std::optional(printed(*value)) : std::nullopt;
}

std::string TuneSettings::shown(const SettingCell& cell) const {
  // While the changes do not read, a changed key shows the value it was given.
  if (!shaping_) {
    const auto change = std::find_if(changes_.begin(), changes_.end(), [&](const KeySetting& each) {
      return each.table == table(cell.axis) && each.key == keyName(cell.key);
    });
    if (change != changes_.end()) {
      const std::string& value = change->value;
      if (value == "true" || value == "false") {
        return value == "true" ? "yes" : "no";
      }
      // Strings are kept as TOML writes them, so the quotes come off here: "rx" with its quotes is
      // four characters, and the two from position 1 are shown.
      return value.starts_with('"') ? value.substr(1, value.size() - 2) : value;
    }
  }
  // Keys without a change of their own, while the changes do not read, show the last shaping that
  // did.
  const spnav::Shaping& shaping = shaping_ ? *shaping_ : lastShaping_;
  char text[32];
  switch (cell.key) {
    case SettingKey::kFullScale:
      return shaping.fullScale == spnav::kDeviceScale ? "raw" : std::to_string(shaping.fullScale);
    case SettingKey::kSensitivity:
      std::snprintf(text, sizeof text, "%.4g",
                    static_cast<double>(cell.axis < 0 ? shaping.sensitivity
                                                      : shaping.axisSensitivity[cell.axis]));
      // As in decimal(), a sensitivity of 1 shows as "1.0"; here it has four significant digits,
      // enough for the view.
      return std::string(text).find_first_of(".e") == std::string::npos ? std::string(text) + ".0"
                                                                        : std::string(text);
    // The shaping holds dead zones by axis only, so the table's own value (axis -1) is looked up
    // in the text: first in this table, then in [serve] for a profile.
    case SettingKey::kDeadZone:
      if (cell.axis >= 0) {
        return std::to_string(shaping.deadZone[cell.axis]);
      } else if (const auto own = given(text_, cell)) {
        return *own;
      } else if (const auto serve = given(text_, cell, std::vector<std::string>{"serve"});
                 serve && !profile_.empty()) {
        return *serve;  // a profile without its own takes [serve]'s
      }
      return "0";  // none, as for an axis without one
    case SettingKey::kInvert:
      return shaping.invert[cell.axis] ? "yes" : "no";
    case SettingKey::kMap:
      return outputAxisName(shaping.axisMap[cell.axis]);
  }
  return "";
}

// Compares the values as parsed and printed again, so spacing and comments in the file do not
// count, and a key put back to its old value is unchanged. A key written out where the file had
// none counts as changed, even if it gives the same shaping.
bool TuneSettings::changed(const SettingCell& cell) const {
  return given(text_, cell) != given(savedText_, cell);
}

void TuneSettings::step(const SettingCell& cell, int direction, bool coarse) {
  const spnav::Shaping& shaping = shaping_ ? *shaping_ : lastShaping_;
  std::string value;
  switch (cell.key) {
    case SettingKey::kFullScale: {
      const std::int64_t step = kFullScaleStep * (coarse ? 10 : 1);
      // Raw has no number to step from, so either direction first goes to the applications' full
      // scale. From a number, the step is 10 or 100, held within 1 and the largest: 5 stepped down
      // gives -5 and becomes 1.
      value = shaping.fullScale == spnav::kDeviceScale
                  ? std::to_string(spnav::kApplicationFullScale)
                  : std::to_string(std::clamp<std::int64_t>(shaping.fullScale + direction * step, 1,
                                                            spnav::kLargestFullScale));
      break;
    }
    case SettingKey::kSensitivity:
      value = decimal(spnav::steppedSensitivity(
          cell.axis < 0 ? shaping.sensitivity : shaping.axisSensitivity[cell.axis], direction,
          coarse));
      break;
    case SettingKey::kDeadZone: {
      // Starts from the value shown, so that a profile without its own dead zone steps on from the
      // one it takes from [serve]. From 25, a coarse step down gives -75, which is held at 0.
      const std::string now = shown(cell);
      const std::int64_t current = wholeNumber(now).value_or(0);
      const std::int64_t step = kDeadZoneStep * (coarse ? 10 : 1);
      value = std::to_string(
          std::clamp<std::int64_t>(current + direction * step, 0, spnav::kLargestDeadZone));
      break;
    }
    case SettingKey::kInvert:
      value = shaping.invert[cell.axis] ? "false" : "true";
      break;
    case SettingKey::kMap: {
      // x, y, z, rx, ry, rz, none, and round again, from what is shown: a map that meets
      // another's is not in force, but goes on from there.
      const std::string shownNow = shown(cell);
      int now = spnav::kNoAxis;
      for (int output = 0; output < kAxisCount; ++output) {
        now = shownNow == kOutputAxes[output] ? output : now;
      }
      // "none" takes position 6 after the six outputs, so there are seven places. Going down adds
      // 6 instead of subtracting 1, which keeps the remainder from being negative: from x, (0 + 6)
      // % 7 is 6, none; from none, (6 + 6) % 7 is 5, rz; going up from none, 7 % 7 is 0, x.
      const int position = now == spnav::kNoAxis ? kAxisCount : now;
      const int next = (position + (direction > 0 ? 1 : kAxisCount)) % (kAxisCount + 1);
      value = tomlString(outputAxisName(next == kAxisCount ? spnav::kNoAxis : next));
      break;
    }
  }
  // Not passed on, as step() returns nothing; when the changes do not read, set() keeps the reason
  // in `error_`.
  std::string why;
  // A map may meet another axis's on the way to where it goes: that is shown, not refused.
  set(cell, value, true, why);
}

// Checks here only that the text has the right form for its key and turns it into TOML. Whether
// the value is allowed, such as the name of an output for map, is left to the reader that set()
// calls.
bool TuneSettings::type(const SettingCell& cell, const std::string& typed, std::string& why) {
  std::string value;
  switch (cell.key) {
    case SettingKey::kFullScale:
      if (typed != "raw" && !wholeNumber(typed)) {
        why = tools::quoted(typed) + ": full_scale is a whole number, or raw";
        return false;
      }
      // The word raw has to be a quoted TOML string, while a number goes in bare.
      value = typed == "raw" ? tomlString("raw") : typed;
      break;
    case SettingKey::kSensitivity: {
      double number = 0;
      const auto [end, failed] = std::from_chars(typed.data(), typed.data() + typed.size(), number);
      if (failed != std::errc{} || end != typed.data() + typed.size()) {
        why = tools::quoted(typed) + " is not a number";
        return false;
      }
      value = decimal(number);
      break;
    }
    case SettingKey::kDeadZone:
      if (!wholeNumber(typed)) {
        why = tools::quoted(typed) + " is not a whole number";
        return false;
      }
      value = typed;
      break;
    case SettingKey::kInvert: {
      const auto flag = host::parseBoolean(typed);
      if (!flag) {
        why = tools::quoted(typed) + ": invert is yes or no";
        return false;
      }
      value = *flag ? "true" : "false";
      break;
    }
    case SettingKey::kMap:
      value = tomlString(typed);
      break;
  }
  // Unlike step(), a typed value that does not read is refused, and the earlier changes stay as
  // they were.
  return set(cell, value, false, why);
}

bool TuneSettings::set(const SettingCell& cell, const std::string& value, bool keepInvalid,
                       std::string& why) {
  return set(KeySetting{table(cell.axis), keyName(cell.key), value}, keepInvalid, why);
}

bool TuneSettings::setButton(int button, const std::string& action, std::string& why) {
  std::vector<std::string> path = table(-1);
  path.emplace_back(kButtonsKey);
  // The file counts buttons from 1, so button 0 is written under the key "1".
  return set(KeySetting{std::move(path), std::to_string(button + 1), tomlString(action)}, false,
             why);
}

bool TuneSettings::set(const KeySetting& setting, bool keepInvalid, std::string& why) {
  // Works on a copy, so that a refusal leaves the members untouched. A key set before is replaced
  // where it stands: stepping one key five times leaves one entry, with the last value.
  std::vector<KeySetting> changes = changes_;
  const auto same = std::find_if(changes.begin(), changes.end(), [&](const KeySetting& each) {
    return each.table == setting.table && each.key == setting.key;
  });
  if (same != changes.end()) {
    *same = setting;
  } else {
    changes.push_back(setting);
  }
  // The whole list is applied to the saved text, not to `text_`, so the result depends only on the
  // saved text and the list, not on values tried in between.
  const auto text = withSettings(savedText_, changes, why);
  if (!text) {
    return false;
  }
  std::optional<spnav::Shaping> shaping;
  spnav::ButtonMap buttons;
  const bool reads = resolve(*text, shaping, buttons, why);
  if (!reads && !keepInvalid) {
    return false;
  }
  changes_ = std::move(changes);
  text_ = *text;
  if (reads) {
    buttons_ = buttons;
    shaping_ = shaping;
    lastShaping_ = *shaping;
    error_.clear();
  } else {
    // `lastShaping_` and `buttons_` are left alone here and go on describing the last text that
    // read.
    shaping_.reset();
    error_ = why;
  }
  return reads;
}

void TuneSettings::revert() {
  changes_.clear();
  text_ = savedText_;
  shaping_ = savedShaping_;
  lastShaping_ = savedShaping_;
  buttons_ = savedButtons_;
  error_.clear();
}

// False means that the new text does not read by itself or cannot take the changes, and then
// nothing is altered. True does not promise a shaping: if the text reads but the changes on it do
// not, `shaping_` is empty and `error_` says why.
bool TuneSettings::rebase(const std::string& fileText, std::string& why) {
  std::optional<spnav::Shaping> saved;
  spnav::ButtonMap savedButtons;
  if (!resolve(fileText, saved, savedButtons, why)) {
    return false;
  }
  const auto text = withSettings(fileText, changes_, why);
  if (!text) {
    return false;
  }
  std::optional<spnav::Shaping> shaping;
  spnav::ButtonMap buttons;
  const bool reads = resolve(*text, shaping, buttons, why);
  // The members are set only after both checks that can fail. `savedText_` comes before `text_`
  // because markSaved() passes `text_` itself as `fileText`, which would change under the
  // reference.
  savedText_ = fileText;
  savedShaping_ = *saved;
  savedButtons_ = savedButtons;
  buttons_ = reads ? buttons : savedButtons;
  text_ = *text;
  shaping_ = shaping;
  // Without a shaping from the changes, the view falls back on what the new file gives alone, not
  // on a shaping from the old one.
  lastShaping_ = shaping.value_or(*saved);
  error_ = reads ? std::string() : why;
  return true;
}

// Expects a text that reads, which TuneSaving makes sure of before it writes. Clearing the list
// keeps the next set() from applying saved settings again, and leaves changes() with only what is
// not yet in the file.
void TuneSettings::markSaved() {
  std::string why;
  rebase(text_, why);
  changes_.clear();
}

}  // namespace spcball::tools
