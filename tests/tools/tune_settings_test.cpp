// What `spcball tune` changes in the file's text and what the reader makes of it: steps, typed
// values, axes that meet on the way round, buttons' actions, reverting, and a file changed by
// someone else.
#include "tools/tune/tune_settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace spcball::tools {
namespace {

// The second member is the axis, counted from 0 for x; -1 means the table itself, which is [serve]
// or, when a profile is tuned, that profile's own table.
const SettingCell kGlobalSensitivity{SettingKey::kSensitivity, -1};
const SettingCell kFullScale{SettingKey::kFullScale, -1};
const SettingCell kGlobalDeadZone{SettingKey::kDeadZone, -1};
const SettingCell kXSensitivity{SettingKey::kSensitivity, 0};
const SettingCell kXDeadZone{SettingKey::kDeadZone, 0};
const SettingCell kXMap{SettingKey::kMap, 0};
const SettingCell kYInvert{SettingKey::kInvert, 1};

// The step follows the size of the value: 1.0 and 9.9 move by 0.1, 10.0 by 1 and 0.1 by 0.01. A
// coarse step is ten of these, so 1.0 goes to 2.0. At either end of the range, 1024 and 1/1024,
// the value stays where it is.
TEST(TuneSettings, StepsGoByATenthOfTheValuesDecadeAndStayInRange) {
  // A direction of 1 is up and -1 is down. The expected text is what the view displays, which may
  // be rounded: 0.0009765625 is shown as 0.0009766.
  struct Case {
    const char* given;
    int direction;
    bool coarse;
    const char* shown;
  };
  for (const Case& c :
       {Case{"1.0", 1, false, "1.1"}, Case{"1.0", -1, false, "0.9"}, Case{"0.1", -1, false, "0.09"},
        Case{"0.09", 1, false, "0.1"}, Case{"9.9", 1, false, "10.0"},
        Case{"10.0", 1, false, "11.0"}, Case{"1.0", 1, true, "2.0"},
        Case{"1024.0", 1, false, "1024.0"}, Case{"0.0009765625", -1, false, "0.0009766"}}) {
    TuneSettings settings("[serve]\nsensitivity = " + std::string(c.given) + "\n", "", "f.toml");
    settings.step(kGlobalSensitivity, c.direction, c.coarse);
    EXPECT_EQ(settings.shown(kGlobalSensitivity), c.shown)
        << c.given << (c.direction > 0 ? " up" : " down") << (c.coarse ? " by ten" : "");
    // The shaping is there only if the reader accepts the text, so this catches a step that would
    // show well but leave a file that cannot be used.
    EXPECT_TRUE(settings.shaping()) << settings.error();
  }
}

// Starting from an empty file shows the defaults, and that stepping a key is what puts it into the
// text.
TEST(TuneSettings, OtherKeysStepAndGoRound) {
  TuneSettings settings("", "", "f.toml");
  EXPECT_EQ(settings.shown(kFullScale), "350");
  // The coarse step for full_scale is 100, taking the default 350 to 250.
  settings.step(kFullScale, -1, true);
  EXPECT_EQ(settings.shown(kFullScale), "250");
  EXPECT_EQ(settings.shown(kGlobalDeadZone), "0");
  settings.step(kXDeadZone, 1, false);
  EXPECT_EQ(settings.shown(kXDeadZone), "10");
  settings.step(kYInvert, 1, false);
  EXPECT_EQ(settings.shown(kYInvert), "yes");
  // Only the three stepped keys are written, each missing table being added at the end in the
  // order of the steps. The global dead zone was only looked at, so it does not appear.
  EXPECT_EQ(settings.text(),
            "[serve]\nfull_scale = 250\n\n[serve.x]\ndead_zone = 10\n\n[serve.y]\ninvert = true\n");
  EXPECT_TRUE(settings.unsaved());
  EXPECT_TRUE(settings.changed(kYInvert));
  EXPECT_FALSE(settings.changed(kXSensitivity));
}

// Swapping two axes one step at a time has to pass through a state where both go to the same
// output. The step is kept and shown, but there is no shaping until the other axis has moved away.
TEST(TuneSettings, AnAxisThatMeetsAnotherOnTheWayRoundIsShownNotInForce) {
  TuneSettings settings("", "", "f.toml");
  settings.step(kXMap, 1, false);  // x to y, where y goes already
  EXPECT_EQ(settings.shown(kXMap), "y");
  EXPECT_FALSE(settings.shaping());
  EXPECT_NE(settings.error().find("axis y goes to output axis y already"), std::string::npos)
      << settings.error();
  settings.step({SettingKey::kMap, 1}, -1, false);  // y to x: swapped
  ASSERT_TRUE(settings.shaping()) << settings.error();
  // The map is indexed by the device's axis and holds the output axis, so x (0) now gives y (1)
  // and y gives x.
  EXPECT_EQ(settings.shaping()->axisMap[0], 1);
  EXPECT_EQ(settings.shaping()->axisMap[1], 0);
}

// Some values fail because they are not of the key's kind, such as fast for a number. Others are
// of the right kind but outside what the key accepts, such as 0 for a sensitivity, and those
// messages name the full key. Either way the settings must stay unchanged.
TEST(TuneSettings, ATypedValueThatIsNoValueChangesNothing) {
  TuneSettings settings("[serve]\nsensitivity = 2.0\n", "", "f.toml");
  struct Case {
    SettingCell cell;
    const char* typed;
    const char* why;
  };
  for (const Case& c :
       {Case{kGlobalSensitivity, "fast", "\"fast\" is not a number"},
        Case{kGlobalSensitivity, "0", "serve.sensitivity = 0: expected a number from 1/1024"},
        Case{kXDeadZone, "1.5", "\"1.5\" is not a whole number"},
        Case{kFullScale, "big", "\"big\": full_scale is a whole number, or raw"},
        Case{kYInvert, "maybe", "\"maybe\": invert is yes or no"},
        Case{kXMap, "sideways", "serve.x.map = \"sideways\": expected an output axis"}}) {
    // A fresh string for each case, so that a message left from the case before cannot pass for
    // this one.
    std::string why;
    EXPECT_FALSE(settings.type(c.cell, c.typed, why)) << c.typed;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_FALSE(settings.unsaved()) << c.typed;
  }
  std::string why;
  // A person types raw without quotes; the text below shows that it is written as a TOML string.
  EXPECT_TRUE(settings.type(kFullScale, "raw", why)) << why;
  EXPECT_EQ(settings.shown(kFullScale), "raw");
  EXPECT_TRUE(settings.type(kXMap, "none", why)) << why;
  EXPECT_EQ(settings.text(),
            "[serve]\nsensitivity = 2.0\nfull_scale = \"raw\"\n\n[serve.x]\nmap = \"none\"\n");
  // Reverting goes back to the text the settings were made from. It has no full_scale, so the
  // default 350 is shown again.
  settings.revert();
  EXPECT_FALSE(settings.unsaved());
  EXPECT_EQ(settings.shown(kFullScale), "350");
}

// The name is matched without regard to case, and a subtable such as the one for y is enough for
// the file to have the profile.
TEST(TuneSettings, AProfileStartsFromServeAndIsWrittenAsTheFileSpellsIt) {
  TuneSettings settings(
      "[serve]\nsensitivity = 2.0\ndead_zone = 5\n[serve.profile.FreeCAD.y]\ninvert = 1\n",
      "freecad", "f.toml");
  EXPECT_EQ(settings.profile(), "FreeCAD");
  EXPECT_EQ(settings.shown(kGlobalSensitivity), "2.0");
  EXPECT_EQ(settings.shown(kGlobalDeadZone), "5");  // [serve]'s, as the profile has none
  // An axis has a sensitivity of its own, which starts at 1.0 and not at the 2.0 of [serve]; one
  // step therefore gives 1.1.
  settings.step(kXSensitivity, 1, false);
  // Values the profile takes over from [serve] are not copied into it: the stepped key is the only
  // change.
  EXPECT_EQ(
      settings.changes(),
      (std::vector<KeySetting>{{{"serve", "profile", "FreeCAD", "x"}, "sensitivity", "1.1"}}));
}

// Rebasing puts the unsaved changes on top of a new text: sensitivity becomes 1.1 again, while the
// added comment and dead_zone stay.
TEST(TuneSettings, ChangesGoIntoTheFileAsSomeoneElseLeftIt) {
  TuneSettings settings("[serve]\nsensitivity = 1.0\n", "", "f.toml");
  settings.step(kGlobalSensitivity, 1, false);
  std::string why;
  ASSERT_TRUE(settings.rebase("# theirs\n[serve]\nsensitivity = 1.0\ndead_zone = 3\n", why)) << why;
  EXPECT_EQ(settings.text(), "# theirs\n[serve]\nsensitivity = 1.1\ndead_zone = 3\n");
  // The saved shaping follows the new text too, and the dead zone of [serve] reaches axis 0.
  EXPECT_EQ(settings.savedShaping().deadZone[0], 3);
  EXPECT_FALSE(settings.rebase("[serve\n", why));
  // Marking as saved makes the current text the one to compare with, so no changes remain.
  settings.markSaved();
  EXPECT_FALSE(settings.unsaved());
  EXPECT_TRUE(settings.changes().empty());
}

// Buttons are counted from 0 in the code and from 1 in the file: button 0 is the key 1, and button
// 11 is the key 12.
TEST(TuneSettings, AButtonsActionGoesIntoTheProfilesButtonsTable) {
  const std::string file =
      "[serve.buttons]\n1 = \"ctrl+z\"  # undo\n2 = \"shift\"\n\n"
      "[serve.profile.FreeCAD]\nsensitivity = 0.5\n";
  struct Case {
    const char* what;
    const char* profile;
    int button;
    const char* action;
    const char* text;
  };
  for (const Case& c : {
           Case{"a key of [serve.buttons] rewritten in place, its comment kept", "", 0,
                "sensitivity-up",
                "[serve.buttons]\n1 = \"sensitivity-up\"  # undo\n2 = \"shift\"\n\n"
                "[serve.profile.FreeCAD]\nsensitivity = 0.5\n"},
           Case{"a profile without buttons of its own gets a table", "freecad", 11,
                "ctrl+alt+Delete",
                "[serve.buttons]\n1 = \"ctrl+z\"  # undo\n2 = \"shift\"\n\n"
                "[serve.profile.FreeCAD]\nsensitivity = 0.5\n\n"
                "[serve.profile.FreeCAD.buttons]\n12 = \"ctrl+alt+Delete\"\n"},
       }) {
    SCOPED_TRACE(c.what);
    TuneSettings settings(file, c.profile, "f.toml");
    std::string why;
    ASSERT_TRUE(settings.setButton(c.button, c.action, why)) << why;
    EXPECT_EQ(settings.text(), c.text);
    // The action must also survive being read: describing the parsed action gives back the
    // spelling that was set.
    EXPECT_EQ(spnav::describe(settings.buttons().at(static_cast<std::size_t>(c.button))), c.action);
    EXPECT_NE(settings.buttons(), settings.savedButtons());
  }
}

// The fallback works button by button, and holds even though the file does not mention the profile
// yet.
TEST(TuneSettings, AButtonsActionIsCheckedAsTheFileIsAndAProfileFallsBackOnServe) {
  TuneSettings settings("[serve.buttons]\n2 = \"shift\"\n", "FreeCAD", "f.toml");
  // What the profile leaves out, [serve.buttons] gives; what neither names, the applications.
  EXPECT_EQ(spnav::describe(settings.buttons()[1]), "shift");
  EXPECT_EQ(spnav::describe(settings.buttons()[2]), "application");
  // An unknown key name, an unknown action and an empty text are each refused. The message names
  // the key as it would stand in the file, so button 2 appears as buttons.3.
  for (const char* wrong : {"ctrl+zz", "sensitivity-sideways", ""}) {
    std::string why;
    EXPECT_FALSE(settings.setButton(2, wrong, why)) << wrong;
    EXPECT_NE(why.find("serve.profile.FreeCAD.buttons.3"), std::string::npos) << why;
    EXPECT_FALSE(settings.unsaved()) << wrong;
  }
  std::string why;
  // A valid action comes first, so that the revert has something to undo.
  ASSERT_TRUE(settings.setButton(2, "dominant-axis-toggle", why)) << why;
  settings.revert();
  EXPECT_EQ(settings.buttons(), settings.savedButtons());
}

}  // namespace
}  // namespace spcball::tools
