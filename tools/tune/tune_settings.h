// The settings `spcball tune` shows and changes: one profile's (or the [serve] table's) keys in
// the configuration file's text, changed in memory and read back after every change through the
// reader that `serve` and `serve --check-config` use, so that what the view shows and sends to
// the server is what the saved file will give.
#ifndef TOOLS_TUNE_TUNE_SETTINGS_H_
#define TOOLS_TUNE_TUNE_SETTINGS_H_

#include <optional>
#include <string>
#include <vector>

#include "bridges/spnav/button_map.h"
#include "bridges/spnav/shaping.h"
#include "tools/config/serve_settings.h"
#include "tools/tune/toml_lines.h"

namespace spcball::tools {

// One key the view can change: a table's own (axis -1) or an axis table's.
enum class SettingKey { kFullScale, kSensitivity, kDeadZone, kInvert, kMap };

// The key as the configuration file spells it ("dead_zone").
const char* keyName(SettingKey key);
struct SettingCell {
  SettingKey key = SettingKey::kSensitivity;
  int axis = -1;

  friend bool operator==(const SettingCell&, const SettingCell&) = default;
};

class TuneSettings {
 public:
  // `fileText` is the configuration file as read (empty for none); `profile` the profile's
  // name, empty for the [serve] table; `sourceName` names the file in messages. Throws
  // std::invalid_argument with the reader's message when the text does not read.
  TuneSettings(std::string fileText, std::string profile, std::string sourceName);

  const std::string& profile() const { return profile_; }
  // The file's text with the changes made, and the shaping it gives the profile's clients;
  // nothing while the changes do not read (a map that meets another axis's): error() says why.
  const std::string& text() const { return text_; }
  const std::optional<spnav::Shaping>& shaping() const { return shaping_; }
  const std::string& error() const { return error_; }
  const std::string& savedText() const { return savedText_; }
  bool unsaved() const { return text_ != savedText_; }
  // What the profile gets without any change (the file as read or last saved).
  const spnav::Shaping& savedShaping() const { return savedShaping_; }
  // What the buttons do for the profile's clients with the changes, as last read, and without.
  const spnav::ButtonMap& buttons() const { return buttons_; }
  const spnav::ButtonMap& savedButtons() const { return savedButtons_; }

  // The value as the view shows it ("1.5", "raw", "yes", "rz"; "0" for a dead zone not given).
  std::string shown(const SettingCell& cell) const;
  // Whether the key's value differs from the file's.
  bool changed(const SettingCell& cell) const;
  // One step up (direction 1) or down (-1), ten at once when `coarse`; invert and map go round.
  void step(const SettingCell& cell, int direction, bool coarse);
  // A typed value ("1.25", "raw", "rx", "yes"); false, with the reason in `why`, when it is no
  // value for the key, and then nothing changes.
  bool type(const SettingCell& cell, const std::string& typed, std::string& why);
  // Button `button` (0 to 11) set to `action`, a key chord ("ctrl+z") or an action's name
  // ("sensitivity-up"), in the profile's buttons table; false, with the reader's reason in
  // `why`, when the file would not read with it, and then nothing changes.
  bool setButton(int button, const std::string& action, std::string& why);
  void revert();
  // The changes applied to `fileText` instead (the file as someone else left it); false, with
  // the reason in `why`, when they cannot be.
  bool rebase(const std::string& fileText, std::string& why);
  // The text now is in the file.
  void markSaved();

  // The key settings made, for a file that cannot be written: the lines to add by hand.
  const std::vector<KeySetting>& changes() const { return changes_; }
  std::vector<std::string> table(int axis) const;

 private:
  bool set(const SettingCell& cell, const std::string& value, bool keepInvalid, std::string& why);
  bool set(const KeySetting& setting, bool keepInvalid, std::string& why);
  bool resolve(const std::string& text, std::optional<spnav::Shaping>& shaping,
               spnav::ButtonMap& buttons, std::string& why) const;
  // The key's value as `text` gives it in the cell's table, or in the table at `path`.
  std::optional<std::string> given(const std::string& text, const SettingCell& cell,
                                   std::optional<std::vector<std::string>> path = {}) const;

  std::string profile_;
  std::string sourceName_;
  std::string savedText_;
  spnav::Shaping savedShaping_;
  std::vector<KeySetting> changes_;
  std::string text_;
  std::optional<spnav::Shaping> shaping_;
  spnav::Shaping lastShaping_;  // the last changes that read
  spnav::ButtonMap savedButtons_;
  spnav::ButtonMap buttons_;  // of the last changes that read
  std::string error_;
};

// What the clients of `profile` (empty: the [serve] table's) get from `settings`: the
// profile's shaping, or the [serve] shaping when the settings have no such profile.
spnav::Shaping profileShaping(const ServeSettings& settings, const std::string& profile);
// What the buttons do for the clients of `profile` (empty: those without a profile): the
// profile's own map, else that of [serve.buttons], where every button not named goes to the
// applications.
const spnav::ButtonMap& profileButtons(const ServeSettings& settings, const std::string& profile);

// The device axes' names (x, y, z, a, b, c) and the output axes' (x, y, z, rx, ry, rz).
const char* deviceAxisName(int axis);
const char* outputAxisName(int output);

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_TUNE_SETTINGS_H_
