// The button maps of the configuration file: [serve.buttons] and the buttons of each profile,
// key chords checked against libX11's key names, the server's actions, and the faults a person
// is told about with the file, the line and the key.
#include <X11/keysym.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/config/button_settings.h"
#include "tools/config/serve_settings.h"

namespace spcball::tools {
namespace {

using spnav::ButtonAction;
using spnav::ButtonBinding;
using spnav::ButtonMaps;
using ::testing::HasSubstr;
using ::testing::Not;

// Through the reader of every [serve] setting, as serve, tune and --check-config read them.
bool readMaps(const std::string& text, ButtonMaps& maps, std::string& error) {
  ServeSettings settings;
  settings.buttons = maps;
  // A failure returns before the maps are written back, so the caller's maps stay as they were,
  // whatever the reader did to `settings`.
  if (!readServeSettingsText(text, "spcball.toml", settings, error)) {
    return false;
  }
  maps = settings.buttons;
  return true;
}

// Each text is parsed and then described again, and must come back exactly as written. "ctrl" and
// "Control" both give XK_Control_L, so the keys alone cannot tell which was typed: a binding has
// to keep the spelling too.
TEST(ButtonBindingTest, ReadsChordsAndActions) {
  struct Case {
    const char* text;
    ButtonAction action;
    std::vector<std::uint32_t> keys;
  };
  // The short modifier names stand for the left-hand keys, while "Shift_R" names the right one.
  // Case counts in a key name: "z" is XK_z and "Z" is XK_Z. The chord of five keys is the longest
  // allowed. An action carries no keys.
  const std::vector<Case> cases{
      {"shift", ButtonAction::kChord, {XK_Shift_L}},
      {"ctrl+alt", ButtonAction::kChord, {XK_Control_L, XK_Alt_L}},
      {"Control+z", ButtonAction::kChord, {XK_Control_L, XK_z}},
      {"super+meta+shift+ctrl+Delete",
       ButtonAction::kChord,
       {XK_Super_L, XK_Meta_L, XK_Shift_L, XK_Control_L, XK_Delete}},
      {"KP_1", ButtonAction::kChord, {XK_KP_1}},
      {"Escape", ButtonAction::kChord, {XK_Escape}},
      {"ctrl+plus", ButtonAction::kChord, {XK_Control_L, XK_plus}},
      {"Shift_R+Z", ButtonAction::kChord, {XK_Shift_R, XK_Z}},
      {"application", ButtonAction::kApplication, {}},
      {"sensitivity-up", ButtonAction::kSensitivityUp, {}},
      {"sensitivity-down", ButtonAction::kSensitivityDown, {}},
      {"translation-toggle", ButtonAction::kTranslationToggle, {}},
      {"rotation-toggle", ButtonAction::kRotationToggle, {}},
      {"dominant-axis-toggle", ButtonAction::kDominantAxisToggle, {}},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto binding = parseButtonBinding(c.text, why);
    // Ends the test on a failed parse, since the lines below dereference the binding.
    ASSERT_TRUE(binding) << c.text << ": " << why;
    EXPECT_EQ(binding->action, c.action) << c.text;
    EXPECT_EQ(binding->keys, c.keys) << c.text;
    EXPECT_EQ(spnav::describe(*binding), c.text);
  }
}

// Refusals must give a reason as well as fail. Action names are matched with their case, so
// "Application" is taken for a key and refused. A "+" only separates, so one at the start, at the
// end or doubled leaves an empty name; the plus key itself is written "plus".
TEST(ButtonBindingTest, RefusesWhatIsNoChord) {
  struct Case {
    const char* text;
    const char* why;
  };
  // "ctrl+Control_L" counts as a repeat because both names resolve to the same key, though the
  // texts differ. The last chord has six keys, one over the limit.
  const std::vector<Case> cases{
      {"ctrl+zz", "no X11 key is called \"zz\""},
      {"sensitivity-sideways", "no X11 key is called \"sensitivity-sideways\""},
      {"Application", "no X11 key is called \"Application\""},
      {"", "a key name is missing"},
      {"ctrl+", "a key name is missing"},
      {"+z", "a key name is missing"},
      {"ctrl++z", "a key name is missing"},
      {"ctrl+Control_L", "comes twice"},
      {"shift+ctrl+alt+super+meta+z", "at most 5 keys"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(parseButtonBinding(c.text, why)) << c.text;
    EXPECT_THAT(why, HasSubstr(c.why)) << c.text;
  }
}

// Buttons are numbered from 1 in the file and from 0 in the arrays, so key 12 is checked at index
// 11.
TEST(ButtonSettingsTest, ProfilesOverrideTheServeMapButtonByButton) {
  ButtonMaps maps;
  std::string error;
  ASSERT_TRUE(readMaps(R"([serve]
sensitivity = 2
[serve.buttons]
1 = "shift"
2 = "ctrl+z"
12 = "rotation-toggle"
[serve.profile."blender*".buttons]
1 = "KP_1"
12 = "application"
[serve.profile.FreeCAD]
sensitivity = 0.5
)",
                       maps, error))
      << error;
  EXPECT_EQ(maps.global[0].keys, std::vector<std::uint32_t>{XK_Shift_L});
  EXPECT_EQ(maps.global[1].keys, (std::vector<std::uint32_t>{XK_Control_L, XK_z}));
  // Button 3 is not in the file and falls back to being passed to the application.
  EXPECT_EQ(maps.global[2].action, ButtonAction::kApplication);
  EXPECT_EQ(maps.global[11].action, ButtonAction::kRotationToggle);
  // FreeCAD sets a sensitivity but no buttons, so it gets no button profile; only "blender*" does.
  ASSERT_EQ(maps.profiles.size(), 1u);
  const auto named = [&](const std::string& name) {
    const auto found = std::find_if(maps.profiles.begin(), maps.profiles.end(),
                                    [&](const auto& profile) { return profile.name == name; });
    // An unknown name gives a default profile instead of dereferencing end().
    return found != maps.profiles.end() ? *found : spnav::ButtonProfile{};
  };
  const spnav::ButtonProfile blender = named("blender*");
  EXPECT_EQ(blender.buttons[0].keys, std::vector<std::uint32_t>{XK_KP_1});
  // The profile does not mention button 2, so it takes over the whole binding from the serve map.
  EXPECT_EQ(blender.buttons[1], maps.global[1]);
  // A profile can undo a serve binding by naming "application": button 12 is a rotation toggle
  // everywhere else.
  EXPECT_EQ(blender.buttons[11].action, ButtonAction::kApplication);

  const std::string report = buttonReport(maps);
  ServeSettings settings;
  settings.buttons = maps;
  // The report of all settings must contain the button report word for word.
  EXPECT_THAT(serveSettingsReport(settings), HasSubstr(report));
  // Button numbers are padded to two columns, hence two spaces after 1 and one after 12. Chords
  // are introduced by "keys", actions are not.
  EXPECT_THAT(report, HasSubstr("  button 1  keys shift\n"));
  EXPECT_THAT(report, HasSubstr("  button 12 rotation-toggle\n"));
  EXPECT_THAT(report, HasSubstr("Buttons of profile \"blender*\"\n  button 1  keys KP_1\n"));
  EXPECT_THAT(report, Not(HasSubstr("FreeCAD")));
}

TEST(ButtonSettingsTest, NamesTheFileLineAndKeyOfAFault) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Button keys must be written plainly as 1 to 12: 0 and 13 are out of range, and "01" is refused
  // although its value would fit. A value of the wrong type is echoed as it stands, without
  // quotes, and a profile name with a space is quoted in the key's path.
  const std::vector<Case> cases{
      {"[serve.buttons]\n3 = \"ctrl+zz\"\n",
       "spcball.toml:2: serve.buttons.3 = \"ctrl+zz\": no X11 key is called \"zz\""},
      {"[serve.buttons]\n1 = \"shift\"\n4 = \"faster\"\n",
       "spcball.toml:3: serve.buttons.4 = \"faster\": no X11 key is called \"faster\""},
      {"[serve.buttons]\n13 = \"shift\"\n",
       "spcball.toml:2: unknown key \"13\" in [serve.buttons]: the keys are the buttons' "
       "numbers, 1 to 12"},
      {"[serve.buttons]\n0 = \"shift\"\n", "spcball.toml:2: unknown key \"0\""},
      {"[serve.buttons]\n01 = \"shift\"\n", "spcball.toml:2: unknown key \"01\""},
      {"[serve.buttons]\nx = \"shift\"\n", "spcball.toml:2: unknown key \"x\""},
      {"[serve.buttons]\n5 = 5\n", "spcball.toml:2: serve.buttons.5 = 5: expected a key chord"},
      {"[serve]\nbuttons = \"shift\"\n",
       "spcball.toml:2: serve.buttons must be a table ([serve.buttons])"},
      {"[serve.profile.\"my cad\".buttons]\n2 = \"KP_\"\n",
       "spcball.toml:2: serve.profile.\"my cad\".buttons.2 = \"KP_\": no X11 key is called "
       "\"KP_\""},
  };
  for (const Case& c : cases) {
    ButtonMaps maps;
    // Differs from the default action, so maps that were reset by a failed read would not compare
    // equal to `before`.
    maps.global[0].action = ButtonAction::kRotationToggle;
    const ButtonMaps before = maps;
    std::string error;
    EXPECT_FALSE(readMaps(c.text, maps, error)) << c.text;
    EXPECT_THAT(error, HasSubstr(c.error)) << c.text;
    EXPECT_EQ(maps, before) << c.text;
  }
}

}  // namespace
}  // namespace spcball::tools
