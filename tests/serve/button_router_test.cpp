// Where the buttons go by the map of the focused application: chords to the desktop client in
// the order pressed and released, releases where their presses went, the server's own switches
// over the motion, and who may take the keys of the seat.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridges/spnav/button_router.h"
#include "bridges/spnav/desktop_access.h"
#include "bridges/spnav/motion_modes.h"

namespace spcball::spnav {
namespace {

// X keysyms. outcome() prints them in hex, so ctrl+z reads "ffe3 7a" in the expected lines below.
constexpr std::uint32_t kShiftL = 0xffe1;
constexpr std::uint32_t kControlL = 0xffe3;
constexpr std::uint32_t kKeyZ = 0x7a;
constexpr std::uint32_t kKeypad1 = 0xffb1;

ButtonBinding chord(std::vector<std::uint32_t> keys) {
  return ButtonBinding{ButtonAction::kChord, std::move(keys), "chord"};
}

ButtonBinding action(ButtonAction what) {
  return ButtonBinding{what, {}, {}};
}

// Buttons count from 0 here and from 1 in the description of the maps below: press(0) is button 1.
DeviceRecord press(int button) {
  return {DeviceRecord::Kind::kPress, {}, 0, button};
}
DeviceRecord release(int button) {
  return {DeviceRecord::Kind::kRelease, {}, 0, button};
}

// [serve.buttons]: 1 ctrl+z, 2 sensitivity-up; "blender*": 1 KP_1; "FreeCAD": 1 shift, 3 a
// rotation toggle; "xterm" no buttons of its own.
ButtonMaps twoProfiles() {
  // Entries not set here keep a default ButtonBinding, which the router leaves to the
  // applications: button 5 gives "apps" in the cases below.
  ButtonMaps maps;
  maps.global[0] = chord({kControlL, kKeyZ});
  maps.global[1] = action(ButtonAction::kSensitivityUp);
  // Each profile starts as a copy of the global map, so that map has to be filled in first. Under
  // "blender*", button index 1 is therefore still sensitivity-up, and only index 0 differs.
  ButtonProfile blender{"blender*", maps.global};
  blender.buttons[0] = chord({kKeypad1});
  ButtonProfile freecad{"FreeCAD", maps.global};
  freecad.buttons[0] = chord({kShiftL});
  freecad.buttons[2] = action(ButtonAction::kRotationToggle);
  maps.profiles = {blender, freecad};
  return maps;
}

// The profiles that setFocus can match: "xterm" first, which has no button map, then one for each
// map. The two lists do not line up by index: "blender*" is 0 in maps.profiles and 1 here, so only
// the names connect them.
std::vector<Profile> profilesOf(const ButtonMaps& maps) {
  std::vector<Profile> profiles{Profile{"xterm", {}}};
  for (const ButtonProfile& profile : maps.profiles) {
    profiles.push_back(Profile{profile.name, {}});
  }
  return profiles;
}

// What one record became, as a line: "apps", "press 0 [ffe3 7a]", "release 0 [ffb1]",
// "action 1 (blender*)", or "none".
std::string outcome(const ButtonRouter::Routed& routed) {
  std::string text;
  if (routed.toApplications) {
    text += "apps";
  }
  // The parts are appended without a separator, so a record sent two ways at once, such as
  // "appspress 0 [7a]", equals no expected line.
  if (routed.chord) {
    const wire::Record& record = *routed.chord;
    text += record[0] == wire::kChordPress ? "press " : "release ";
    text += std::to_string(record[wire::kChordButtonWord]) + " [";
    for (int i = 0; i < record[wire::kChordSizeWord]; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "%s%x", i == 0 ? "" : " ",
                    static_cast<unsigned>(record[wire::kChordFirstKeyWord + i]));
      text += key;
    }
    text += "]";
  }
  if (routed.action) {
    // The profile is empty when the action came from the global map, hence "action sensitivity-up
    // ()".
    text += "action " + std::string(buttonActionName(*routed.action)) + " (" + routed.profile + ")";
  }
  return text.empty() ? "none" : text;
}

// One event fed to the router. kPress, kRelease and kDetached use `button`, where kDetached is a
// press with no desktop client attached; kFocus uses `program` and `windowClass`; kReleaseChords
// uses neither. Only kReleaseChords can expect an empty list, when no chord is held.
struct Step {
  enum Kind { kPress, kRelease, kFocus, kReleaseChords, kDetached } kind;
  int button = 0;
  std::string program;
  std::string windowClass;
  std::vector<std::string> expected;  // what the step gives, in order
};

TEST(ButtonRouterTest, RoutesByTheFocusedProfileAndReleasesWherePressesWent) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The rule behind most cases is that a press fixes where its release goes. With "blender"
  // focused, pressing 0 gives ffb1; after the focus moves to FreeCAD, where 0 means ffe1, the
  // release still carries ffb1. A second press without a release replaces the held chord: ffe1 and
  // then ffe3 7a leave just ffe3 7a to release. Focus names match as patterns and without regard
  // to case: "blender-4.1" fits "blender*", and the class "freecad" fits "FreeCAD".
  const std::vector<Case> cases{
      {"no focus: [serve.buttons], chords and actions kept from the applications",
       {{Step::kPress, 0, "", "", {"press 0 [ffe3 7a]"}},
        {Step::kRelease, 0, "", "", {"release 0 [ffe3 7a]"}},
        {Step::kPress, 1, "", "", {"action sensitivity-up ()"}},
        {Step::kRelease, 1, "", "", {"none"}},
        {Step::kPress, 5, "", "", {"apps"}},
        {Step::kRelease, 5, "", "", {"apps"}}}},
      {"the program matches before the window's class",
       {{Step::kFocus, 0, "blender-4.1", "FreeCAD", {"matched blender*"}},
        {Step::kPress, 0, "", "", {"press 0 [ffb1]"}},
        {Step::kRelease, 0, "", "", {"release 0 [ffb1]"}},
        {Step::kFocus, 0, "python3", "freecad", {"matched FreeCAD"}},
        {Step::kPress, 0, "", "", {"press 0 [ffe1]"}},
        {Step::kRelease, 0, "", "", {"release 0 [ffe1]"}},
        {Step::kPress, 2, "", "", {"action rotation-toggle (FreeCAD)"}},
        {Step::kFocus, 0, "xterm", "XTerm", {"matched xterm"}},
        {Step::kPress, 0, "", "", {"press 0 [ffe3 7a]"}},
        {Step::kRelease, 0, "", "", {"release 0 [ffe3 7a]"}},
        {Step::kFocus, 0, "urxvt", "URxvt", {"matched none"}},
        {Step::kPress, 0, "", "", {"press 0 [ffe3 7a]"}}}},
      {"a release after a focus change carries the keys of its press",
       {{Step::kFocus, 0, "blender", "Blender", {"matched blender*"}},
        {Step::kPress, 0, "", "", {"press 0 [ffb1]"}},
        {Step::kFocus, 0, "FreeCAD", "", {"matched FreeCAD"}},
        {Step::kPress, 2, "", "", {"action rotation-toggle (FreeCAD)"}},
        {Step::kRelease, 0, "", "", {"release 0 [ffb1]"}},
        {Step::kRelease, 2, "", "", {"none"}}}},
      {"a button pressed for the applications is released to them where it now means a chord",
       {{Step::kPress, 3, "", "", {"apps"}},
        {Step::kFocus, 0, "", "FreeCAD", {"matched FreeCAD"}},
        {Step::kPress, 2, "", "", {"action rotation-toggle (FreeCAD)"}},
        {Step::kFocus, 0, "", "", {"matched none"}},
        {Step::kRelease, 3, "", "", {"apps"}},
        {Step::kRelease, 2, "", "", {"none"}},
        {Step::kPress, 2, "", "", {"apps"}}}},
      {"held chords released at once, in button order, and their buttons' releases go nowhere",
       {{Step::kFocus, 0, "FreeCAD", "", {"matched FreeCAD"}},
        {Step::kPress, 0, "", "", {"press 0 [ffe1]"}},
        {Step::kFocus, 0, "", "", {"matched none"}},
        {Step::kPress, 0, "", "", {"press 0 [ffe3 7a]"}},
        {Step::kPress, 4, "", "", {"apps"}},
        {Step::kReleaseChords, 0, "", "", {"release 0 [ffe3 7a]"}},
        {Step::kRelease, 0, "", "", {"none"}},
        {Step::kRelease, 4, "", "", {"apps"}},
        {Step::kReleaseChords, 0, "", "", {}}}},
      {"a chord pressed again with other buttons, released with them and apart from them",
       {{Step::kPress, 0, "", "", {"press 0 [ffe3 7a]"}},
        {Step::kRelease, 0, "", "", {"release 0 [ffe3 7a]"}},
        {Step::kPress, 0, "", "", {"press 0 [ffe3 7a]"}},
        {Step::kPress, 5, "", "", {"apps"}},
        {Step::kRelease, 0, "", "", {"release 0 [ffe3 7a]"}},
        {Step::kRelease, 5, "", "", {"apps"}},
        {Step::kPress, 5, "", "", {"apps"}},
        {Step::kPress, 0, "", "", {"press 0 [ffe3 7a]"}},
        {Step::kRelease, 0, "", "", {"release 0 [ffe3 7a]"}},
        {Step::kPress, 0, "", "", {"press 0 [ffe3 7a]"}},
        {Step::kRelease, 5, "", "", {"apps"}},
        {Step::kRelease, 0, "", "", {"release 0 [ffe3 7a]"}}}},
      {"no desktop client: a chord goes nowhere, and so does its release once one came",
       {{Step::kDetached, 0, "", "", {"none"}},
        {Step::kRelease, 0, "", "", {"none"}},
        {Step::kReleaseChords, 0, "", "", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new router for each case, because the focus and the held buttons carry over from step to
    // step.
    ButtonRouter router;
    router.setMaps(twoProfiles(), profilesOf(twoProfiles()));
    for (const Step& step : c.steps) {
      std::vector<std::string> got;
      switch (step.kind) {
        case Step::kPress:
          got.push_back(outcome(router.route(press(step.button), true)));
          break;
        case Step::kDetached:
          got.push_back(outcome(router.route(press(step.button), false)));
          break;
        case Step::kRelease:
          got.push_back(outcome(router.route(release(step.button), true)));
          break;
        case Step::kFocus: {
          // setFocus only says whether a profile matched; the name has to be read from the router
          // afterwards.
          const bool matched = router.setFocus(step.program, step.windowClass);
          got.push_back("matched " + (matched ? router.focusedProfile() : std::string("none")));
          break;
        }
        case Step::kReleaseChords:
          // releaseChords returns bare wire records, so each is wrapped in a Routed for outcome()
          // to print. With nothing held the loop adds no line.
          for (const wire::Record& record : router.releaseChords()) {
            got.push_back(outcome(ButtonRouter::Routed{false, record, std::nullopt, {}}));
          }
          break;
      }
      EXPECT_EQ(got, step.expected);
    }
  }
}

// Reloading the maps while a button is down must not strand its keys on the desktop: the release
// has to name the keys that were pressed, even if the binding or the whole profile is gone by
// then.
TEST(ButtonRouterTest, NewMapsKeepTheFocusAndWhatIsHeld) {
  ButtonRouter router;
  router.setMaps(twoProfiles(), profilesOf(twoProfiles()));
  ASSERT_TRUE(router.setFocus("blender", ""));
  EXPECT_EQ(outcome(router.route(press(0), true)), "press 0 [ffb1]");
  ButtonMaps reloaded = twoProfiles();
  // Index 0 is "blender*", the focused profile, so the reload changes the meaning of the very
  // button being held. Its release still gives ffb1, and only the next press gives 7a.
  reloaded.profiles[0].buttons[0] = chord({kKeyZ});
  router.setMaps(reloaded, profilesOf(reloaded));
  EXPECT_EQ(router.focusedProfile(), "blender*");
  EXPECT_EQ(outcome(router.route(release(0), true)), "release 0 [ffb1]");
  EXPECT_EQ(outcome(router.route(press(0), true)), "press 0 [7a]");
  // Now the focused profile itself disappears. The focus falls back to no profile, yet the chord
  // pressed under it is still released with 7a.
  reloaded.profiles.clear();
  router.setMaps(reloaded, profilesOf(reloaded));
  EXPECT_EQ(router.focusedProfile(), "");
  EXPECT_EQ(outcome(router.route(release(0), true)), "release 0 [7a]");
}

TEST(MotionModesTest, TogglesChangeTheAxesEveryClientIsShapedFrom) {
  struct Case {
    std::vector<ButtonAction> toggles;
    Axes device;
    Axes expected;
    std::string lastLog;
  };
  // The dominant axis is picked by magnitude, separately for the three translations and the three
  // rotations: of 100, -300, 200 only -300 stays, and of -40, 5, 6 only -40. Switches combine, so
  // turning translations off as well leaves -40 alone. The same toggle twice restores everything.
  const std::vector<Case> cases{
      {{}, {1, -2, 3, -4, 5, 6}, {1, -2, 3, -4, 5, 6}, ""},
      {{ButtonAction::kTranslationToggle},
       {1, -2, 3, -4, 5, 6},
       {0, 0, 0, -4, 5, 6},
       "translations off"},
      {{ButtonAction::kRotationToggle}, {1, -2, 3, -4, 5, 6}, {1, -2, 3, 0, 0, 0}, "rotations off"},
      {{ButtonAction::kRotationToggle, ButtonAction::kRotationToggle},
       {1, -2, 3, -4, 5, 6},
       {1, -2, 3, -4, 5, 6},
       "rotations on"},
      {{ButtonAction::kDominantAxisToggle},
       {100, -300, 200, -40, 5, 6},
       {0, -300, 0, -40, 0, 0},
       "dominant axis only on"},
      // Equal pushes: only the first of them passes.
      {{ButtonAction::kDominantAxisToggle},
       {-7, 7, 0, 0, 0, 0},
       {-7, 0, 0, 0, 0, 0},
       "dominant axis only on"},
      {{ButtonAction::kDominantAxisToggle, ButtonAction::kTranslationToggle},
       {100, -300, 200, -40, 5, 6},
       {0, 0, 0, -40, 0, 0},
       "translations off"},
  };
  for (const Case& c : cases) {
    MotionModes modes;
    // Ends up with the text of the last toggle, and stays empty for the case without any.
    std::string log;
    for (const ButtonAction toggle : c.toggles) {
      log = modes.toggle(toggle);
    }
    EXPECT_EQ(modes.filtered(c.device), c.expected) << c.lastLog;
    EXPECT_EQ(log, c.lastLog);
    // passesAll takes no axes, so it can only answer from the switches. This comparison therefore
    // needs inputs that an active switch really changes: a lone push such as {5, 0, 0, 0, 0, 0}
    // would pass the dominant-axis filter unchanged and fail here.
    EXPECT_EQ(modes.passesAll(), c.device == c.expected);
  }
}

TEST(DesktopAccessTest, OnlyAUserWhoMaySitAtTheDeviceTakesItsKeys) {
  constexpr uid_t kServerUid = 1000;
  // Users 1001 and 1002 log in at the seat; only 1001's session is in front.
  const SeatCheck atSeat = [](long uid) { return uid == 1001; };
  // The second number is the user id. `front` and `frontAgain` share 1001 and differ only in the
  // first number, so they stand for one user connecting twice.
  const PeerCredentials root{10, 0};
  const PeerCredentials owner{11, 1000};
  const PeerCredentials front{12, 1001};
  const PeerCredentials frontAgain{13, 1001};
  const PeerCredentials background{14, 1002};
  // No `newcomer` means its credentials are unknown; no `attached` means that nobody holds the
  // desktop role yet.
  struct Case {
    const char* name;
    std::optional<PeerCredentials> newcomer;
    std::optional<PeerCredentials> attached;
    AttachDecision expected;
  };
  // Two questions decide each case. First, may the newcomer attach at all: root, the server's user
  // 1000, or someone atSeat accepts. Then, if the role is taken, may it be taken over: by root, by
  // the same user, or from a user no longer in front. User 1000 fails atSeat too, but 1001 still
  // cannot displace it, so the server's user does not count as gone to the background.
  const std::vector<Case> cases{
      {"the server's user", owner, std::nullopt, AttachDecision::kAttach},
      {"root", root, std::nullopt, AttachDecision::kAttach},
      {"the user in front at the seat", front, std::nullopt, AttachDecision::kAttach},
      {"a user not in front", background, std::nullopt, AttachDecision::kRefuse},
      {"unknown credentials", std::nullopt, std::nullopt, AttachDecision::kRefuse},
      {"the same user again", frontAgain, front, AttachDecision::kReplace},
      {"the server's user from the one in front", owner, front, AttachDecision::kRefuse},
      {"the one in front from the server's user", front, owner, AttachDecision::kRefuse},
      {"the one in front from one gone to the background", front, background,
       AttachDecision::kReplace},
      {"a user not in front from anyone", background, front, AttachDecision::kRefuse},
      {"root from anyone", root, owner, AttachDecision::kReplace},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decideAttach(c.newcomer, c.attached, kServerUid, atSeat), c.expected) << c.name;
  }
  // An empty SeatCheck has to count as nobody being in front: user 1001, who attaches in the third
  // case above, is refused here.
  EXPECT_EQ(decideAttach(front, std::nullopt, kServerUid, SeatCheck()), AttachDecision::kRefuse)
      << "without logind only root and the server's user may";
}

}  // namespace
}  // namespace spcball::spnav
