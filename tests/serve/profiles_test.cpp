// Choosing a client's profile by its name: exact names over patterns, the longest pattern, case,
// and the faults a set of profiles can have.
#include "bridges/spnav/profiles.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace spcball::spnav {
namespace {

using Names = std::vector<std::string>;

std::vector<Profile> profilesNamed(const Names& names) {
  std::vector<Profile> profiles;
  for (const std::string& name : names) {
    profiles.push_back(Profile{name, Shaping{}});
  }
  return profiles;
}

TEST(ProfileChoice, TheMostSpecificMatchWinsWhateverTheOrderOfTheProfiles) {
  struct Case {
    Names profiles;
    std::string client;
    std::string chosen;  // empty: none, the global shaping
  };
  const Names blender{"*", "blender*", "blender-4*", "Blender-4.2", "blender-?.?", "*blender"};
  const std::vector<Case> cases{
      {blender, "blender-4.2", "Blender-4.2"},  // exact over every pattern, whatever the case
      {blender, "BLENDER-4.2", "Blender-4.2"},
      {blender, "blender-4.1", "blender-?.?"},  // then the longest pattern: 11 bytes over 10
      {blender, "blender-4.10", "blender-4*"},
      {blender, "blender-3.6", "blender-?.?"},
      {blender, "blender-3.6.1", "blender*"},
      {blender, "my blender", "*blender"},
      {blender, "FreeCAD", "*"},
      {{"blender-??", "blender-4*"}, "blender-4x", "blender-??"},  // same length: fewer stars
      {{"b*r", "*er"}, "blender", "*er"},  // same length, same stars: first in byte order
      {{"*er", "b*r"}, "blender", "*er"},
      {{"FreeCAD", "blender*"}, "freecad", "FreeCAD"},
      {{"FreeCAD", "blender*"}, "FreeCAD 1.0", ""},  // an exact name is not a prefix
      {{"FreeCAD", "blender*"}, "FreeCA", ""},
      {{"FreeCAD", "blender*"}, "blende", ""},
      {{"FreeCAD", "blender*"}, "", ""},  // no name: the global shaping, even with "*"
      {{"*"}, "", ""},
      {{"a*b*c"}, "aXbYbZc", "a*b*c"},  // the pattern's later parts found after going back
      {{"a*b*c"}, "aXbYcZ", ""},
      {{"?"}, "ab", ""},
      {{"*?*"}, "x", "*?*"},
      {{}, "FreeCAD", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.profiles) + " choosing for \"" + c.client + "\"");
    std::vector<Profile> profiles = profilesNamed(c.profiles);
    for (int turn = 0; turn < 2; ++turn) {
      const Profile* chosen = chooseProfile(profiles, c.client);
      EXPECT_EQ(chosen != nullptr ? chosen->name : std::string(), c.chosen);
      std::reverse(profiles.begin(), profiles.end());
    }
  }
}

// A program goes by its own name and by the base name of its first argument.
TEST(ProfileChoice, AProgramsNamesGiveTheMostSpecificProfileThatMatchesEither) {
  const std::vector<Profile> profiles =
      profilesNamed({"blender*", "blender-3.4.1-linux", "FreeCAD"});
  const struct {
    Names program;
    std::string chosen;
  } cases[] = {
      {{"blender-3.4"}, "blender*"},
      {{"blender-3.4.1-l", "blender-3.4.1-linux"}, "blender-3.4.1-linux"},  // comm is cut short
      {{"python3", "FreeCAD"}, "FreeCAD"},
      {{"python3"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const Profile* chosen = chooseProfile(profiles, c.program);
    EXPECT_EQ(chosen != nullptr ? chosen->name : std::string(), c.chosen)
        << ::testing::PrintToString(c.program);
  }
}

TEST(ProfileChoice, RefusesEmptyDuplicateAndInvalidProfiles) {
  EXPECT_EQ(profilesError(profilesNamed({"FreeCAD", "blender*", "Blender-4.2"})), std::nullopt);
  EXPECT_EQ(profilesError({}), std::nullopt);

  EXPECT_EQ(profilesError(profilesNamed({"FreeCAD", ""})), "a profile has an empty name");
  EXPECT_EQ(profilesError(profilesNamed({"Blender*", "x", "bLENDER*"})),
            "profiles \"Blender*\" and \"bLENDER*\" differ only in case, and names are matched "
            "regardless of case");
  std::vector<Profile> broken = profilesNamed({"FreeCAD"});
  broken[0].shaping.axisMap[1] = 0;
  EXPECT_EQ(profilesError(broken),
            "profile \"FreeCAD\": axis y maps to output axis 0, which another axis drives "
            "already");
}

}  // namespace
}  // namespace spcball::spnav
