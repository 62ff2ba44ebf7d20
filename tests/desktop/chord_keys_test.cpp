// The order in which chords' keys go down and up, on an output that records them, and the
// tables and files the outputs rest on.
#include <X11/keysym.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/serve/harness.h"
#include "tools/desktop/chord_keys.h"
#include "tools/desktop/evdev_keys.h"
#include "tools/desktop/focus_names.h"
#include "tools/desktop/held_key_file.h"

namespace spcball::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Records "+KEY" and "-KEY" as the keys go down and up; `unsendable` keys cannot be sent.
class RecordingOutput : public KeyOutput {
 public:
  explicit RecordingOutput(std::set<KeySym> unsendable = {}) : unsendable_(std::move(unsendable)) {}
  bool press(KeySym key) override {
    if (unsendable_.contains(key)) {
      return false;
    }
    events.push_back("+" + std::string(name(key)));
    return true;
  }
  void release(KeySym key) override { events.push_back("-" + std::string(name(key))); }
  std::vector<std::string> events;

 private:
  static const char* name(KeySym key) {
    switch (key) {
      case XK_Shift_L:
        return "shift";
      case XK_Control_L:
        return "ctrl";
      case XK_Alt_L:
        return "alt";
      case XK_z:
        return "z";
      case XK_a:
        return "a";
      case XK_KP_1:
        return "KP_1";
      default:
        return "?";
    }
  }
  std::set<KeySym> unsendable_;
};

// A step: press (button, keys) or release (button, with no keys), or release everything.
struct Step {
  enum Kind { kPress, kRelease, kReleaseAll } kind;
  int button = 0;
  std::vector<KeySym> keys;
};

struct SequenceCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string> events;
  friend void PrintTo(const SequenceCase& each, std::ostream* out) { *out << each.name; }
};

class ChordSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(ChordSequence, KeysGoDownInOrderAndUpInReverse) {
  RecordingOutput output;
  ChordKeys chords(output);
  for (const Step& step : GetParam().steps) {
    switch (step.kind) {
      case Step::kPress:
        chords.press(step.button, step.keys);
        break;
      case Step::kRelease:
        chords.release(step.button);
        break;
      case Step::kReleaseAll:
        chords.releaseAll();
        break;
    }
  }
  EXPECT_THAT(output.events, ElementsAreArray(GetParam().events));
  EXPECT_FALSE(chords.holding());
}

INSTANTIATE_TEST_SUITE_P(
    Chords, ChordSequence,
    ::testing::Values(
        SequenceCase{
            "OneKey", {{Step::kPress, 0, {XK_KP_1}}, {Step::kRelease, 0, {}}}, {"+KP_1", "-KP_1"}},
        SequenceCase{"ModifiersFirstAndLast",
                     {{Step::kPress, 3, {XK_Control_L, XK_Alt_L, XK_z}}, {Step::kRelease, 3, {}}},
                     {"+ctrl", "+alt", "+z", "-z", "-alt", "-ctrl"}},
        // Two buttons that share Shift: it goes up with the last one that holds it.
        SequenceCase{"SharedModifierHeldByBoth",
                     {{Step::kPress, 0, {XK_Shift_L}},
                      {Step::kPress, 1, {XK_Shift_L, XK_a}},
                      {Step::kRelease, 0, {}},
                      {Step::kRelease, 1, {}}},
                     {"+shift", "+a", "-a", "-shift"}},
        SequenceCase{"ReleasedInAnyOrder",
                     {{Step::kPress, 0, {XK_Control_L, XK_z}},
                      {Step::kPress, 1, {XK_Shift_L}},
                      {Step::kRelease, 0, {}},
                      {Step::kRelease, 1, {}}},
                     {"+ctrl", "+z", "+shift", "-z", "-ctrl", "-shift"}},
        // A second press of a button that is down, and a release of one that is not, change
        // nothing; a release goes by what the press put down.
        SequenceCase{"RepeatedPressAndStrayRelease",
                     {{Step::kRelease, 5, {}},
                      {Step::kPress, 2, {XK_Shift_L, XK_a}},
                      {Step::kPress, 2, {XK_Control_L}},
                      {Step::kRelease, 2, {XK_Control_L}},
                      {Step::kRelease, 2, {}}},
                     {"+shift", "+a", "-a", "-shift"}},
        // When the connection ends: the last chord pressed goes up first.
        SequenceCase{"EverythingReleased",
                     {{Step::kPress, 0, {XK_Control_L, XK_z}},
                      {Step::kPress, 7, {XK_Shift_L, XK_a}},
                      {Step::kReleaseAll, 0, {}},
                      {Step::kRelease, 0, {}}},
                     {"+ctrl", "+z", "+shift", "+a", "-a", "-shift", "-z", "-ctrl"}},
        SequenceCase{"SameKeyTwiceInAChord",
                     {{Step::kPress, 0, {XK_Shift_L, XK_Shift_L, XK_a}}, {Step::kRelease, 0, {}}},
                     {"+shift", "+a", "-a", "-shift"}}),
    [](const auto& info) { return info.param.name; });

TEST(ChordKeys, AKeyThatCannotBeSentIsLeftOutAndTheRestGoes) {
  RecordingOutput output({XK_z});
  {
    ChordKeys chords(output);
    chords.press(0, {XK_Control_L, XK_z});
    chords.press(1, {XK_z});
    EXPECT_TRUE(chords.holding());
    chords.release(1);
    // Still down when the chords go: released then.
  }
  EXPECT_THAT(output.events, ElementsAre("+ctrl", "-ctrl"));
}

// Two symbols one key types (a and A) hold one code: it goes down with the first and up with the
// last; a symbol released that was never pressed, or released twice, moves nothing.
TEST(HeldCodes, ACodeGoesUpWithTheLastSymbolThatHoldsIt) {
  HeldCodes held;
  EXPECT_TRUE(held.press(XK_a, KEY_A));
  EXPECT_FALSE(held.press(XK_A, KEY_A));
  EXPECT_TRUE(held.press(XK_Shift_L, KEY_LEFTSHIFT));
  EXPECT_THAT(held.codes(), ElementsAre(KEY_A, KEY_LEFTSHIFT));
  EXPECT_EQ(held.release(XK_b), std::nullopt);
  EXPECT_EQ(held.release(XK_a), std::nullopt);
  EXPECT_EQ(held.release(XK_a), std::nullopt);
  EXPECT_EQ(held.release(XK_A), KEY_A);
  EXPECT_EQ(held.release(XK_Shift_L), KEY_LEFTSHIFT);
  EXPECT_THAT(held.codes(), IsEmpty());
}

struct KeyCodeCase {
  KeySym key;
  std::optional<int> code;
};

TEST(EvdevKeys, KeysymsTypedOnAUsKeyboard) {
  const KeyCodeCase cases[] = {
      {XK_a, KEY_A},
      {XK_Z, KEY_Z},
      {XK_m, KEY_M},
      {XK_0, KEY_0},
      {XK_9, KEY_9},
      {XK_exclam, KEY_1},
      {XK_F1, KEY_F1},
      {XK_F12, KEY_F12},
      {XK_F24, KEY_F24},
      {XK_KP_1, KEY_KP1},
      {XK_KP_End, KEY_KP1},
      {XK_KP_Add, KEY_KPPLUS},
      {XK_KP_Enter, KEY_KPENTER},
      {XK_Shift_L, KEY_LEFTSHIFT},
      {XK_Control_R, KEY_RIGHTCTRL},
      {XK_Alt_L, KEY_LEFTALT},
      {XK_Super_L, KEY_LEFTMETA},
      {XK_Meta_L, KEY_LEFTMETA},
      {XK_Escape, KEY_ESC},
      {XK_Tab, KEY_TAB},
      {XK_Return, KEY_ENTER},
      {XK_Left, KEY_LEFT},
      {XK_Up, KEY_UP},
      {XK_Prior, KEY_PAGEUP},
      {XK_Delete, KEY_DELETE},
      {XK_space, KEY_SPACE},
      {XK_plus, KEY_EQUAL},
      {XK_slash, KEY_SLASH},
      // No key of a US keyboard types these.
      {XK_F25, std::nullopt},
      {XK_eacute, std::nullopt},
      {XK_VoidSymbol, std::nullopt},
      {0, std::nullopt},
  };
  for (const KeyCodeCase& each : cases) {
    EXPECT_EQ(evdevKeyCode(each.key), each.code) << "keysym 0x" << std::hex << each.key;
  }
}

TEST(EvdevKeys, TheKeyboardHasEveryKeyTheTableNames) {
  const std::vector<int> codes = evdevKeyCodes();
  for (const KeySym key : {XK_a, XK_z, XK_0, XK_F24, XK_KP_Equal, XK_Super_R, XK_Menu}) {
    EXPECT_THAT(codes, ::testing::Contains(*evdevKeyCode(key))) << std::hex << key;
  }
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  EXPECT_EQ(std::adjacent_find(codes.begin(), codes.end()), codes.end());
}

TEST(FocusNames, ProgramNameFromTheProcess) {
  struct Case {
    std::string comm;
    std::string commandLine;
    std::string program;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"blender\n", "/usr/bin/blender\0-b\0"s, "blender"},
      // The kernel keeps 15 characters of a name: argv[0]'s base name has the rest.
      {"recorder-with-a\n", "/tmp/x/recorder-with-a-long-name\0--flag\0"s,
       "recorder-with-a-long-name"},
      // A long name whose argv[0] says something else entirely (a script's interpreter) stays.
      {"longer-than-fif\n", "python3\0script.py\0"s, "longer-than-fif"},
      {"FreeCAD\n", ""s, "FreeCAD"},
      {"", ""s, ""},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(programName(each.comm, each.commandLine), each.program) << each.comm;
  }
}

TEST(FocusNames, FocusTextAndOwnProcess) {
  EXPECT_EQ(focusText("blender", "Blender"), "blender\nBlender");
  EXPECT_EQ(focusText("", "Blender"), "\nBlender");
  EXPECT_EQ(focusText("blender", ""), "blender\n");
  EXPECT_EQ(focusText("", ""), "");
  EXPECT_EQ(processProgram(getpid()), "desktop_test");
  EXPECT_EQ(processProgram(-1), "");
}

TEST(HeldKeyFile, KeepsTheKeyCodesUntilNoneIsHeld) {
  spnav::testing::TemporaryDirectory folder;
  const HeldKeyFile file(folder.path() + "/" + heldKeyFileName(":99"));
  EXPECT_THAT(file.read(), IsEmpty());
  ASSERT_TRUE(file.write({37, 52}));
  EXPECT_THAT(file.read(), ElementsAre(37, 52));
  struct stat status {};
  ASSERT_EQ(stat(file.path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_TRUE(file.write({50}));
  EXPECT_THAT(file.read(), ElementsAre(50));
  ASSERT_TRUE(file.write({}));
  EXPECT_NE(stat(file.path().c_str(), &status), 0);
  EXPECT_TRUE(file.write({}));

  // What no X server has as a key code is no key to release.
  std::ofstream(file.path()) << "37\n3\n300\nnonsense\n";
  EXPECT_THAT(file.read(), ElementsAre(37));
  EXPECT_FALSE(HeldKeyFile(folder.path() + "/missing/file").write({37}));
}

TEST(HeldKeyFile, OneFilePerDisplay) {
  EXPECT_EQ(heldKeyFileName(":0"), "spcball-desktop-keys-:0");
  EXPECT_EQ(heldKeyFileName("/tmp/launch-x/org.xquartz:0"),
            "spcball-desktop-keys-_tmp_launch-x_org.xquartz:0");
}

}  // namespace
}  // namespace spcball::desktop
