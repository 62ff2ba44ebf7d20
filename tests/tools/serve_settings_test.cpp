// The settings of `spcball serve`: the [serve] shaping table of the configuration file, and the
// command line that carries it, the socket options and the simulator's script to the command.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temporary_file.h"
#include "tools/cli/command_line.h"
#include "tools/config/config_values.h"
#include "tools/config/driver_settings.h"
#include "tools/config/serve_settings.h"
#include "tools/config/serve_tables.h"
#include "tools/config/shaping_report.h"
#include "tools/config/shaping_settings.h"
#include "tools/serve/serve.h"

namespace spcball::tools {
namespace {

using spcball::testing::TemporaryFile;

using spnav::Shaping;
using ::testing::HasSubstr;

// The two driver options stand before the first table header because TOML puts every key after
// [serve] into that table. Both a and c are moved: a takes rz and leaves rx free for c, so no two
// axes share an output. What the [serve] part reads as is spelled out in fullConfigShaping(), and
// the two must be changed together.
constexpr const char* kFullConfig = R"(# spcball.toml
DominantAxisOnly = true
RotEnable = "off"

[serve]
full_scale = 700
sensitivity = 1.5
dead_zone = 20

[serve.y]
invert = true

[serve.z]
map = "none"

[serve.a]
sensitivity = 0.5
dead_zone = 60
map = "rz"

[serve.c]
map = "rx"
invert = "on"
)";

// The shaping kFullConfig gives when it is read over a default Shaping. The fault tests also use
// it as the state before a failed read: it differs from the default in many fields, so a read that
// reset or half-applied something would show. Arrays are indexed by device axis: x, y, z, a, b, c
// are 0 to 5.
Shaping fullConfigShaping() {
  Shaping expected;
  expected.fullScale = 700;
  expected.sensitivity = 1.5f;
  // The sensitivity of an axis is kept beside the general one and does not replace it: 1.5 stays
  // in `sensitivity`, 0.5 goes to a's own entry, and the two multiply when the shaping is applied,
  // here to 0.75.
  expected.axisSensitivity[3] = 0.5f;
  // Dead zones have no separate general value: the 20 of [serve] fills all six entries and the 60
  // of [serve.a] takes the place of a's.
  expected.deadZone = {20, 20, 20, 60, 20, 20};
  expected.invert[1] = true;
  expected.invert[5] = true;
  // The index is the device axis, the value the output axis, with rx, ry, rz as 3, 4, 5: z goes
  // nowhere, a (3) to rz (5), b stays on ry (4), c (5) goes to rx (3).
  expected.axisMap = {0, 1, spnav::kNoAxis, 5, 4, 3};
  return expected;
}

// The [serve] table and its profiles of a configuration given as text, parsed once and read as
// the command reads its file.
bool readShapingConfig(Shaping& shaping, std::vector<spnav::Profile>& profiles,
                       std::string_view text, std::string_view sourceName, std::string& error) {
  const auto document = parseConfigText(text, sourceName, error);
  // Works on a copy that starts from the caller's values: keys the text leaves out keep them, and
  // a failed read returns before anything is assigned back.
  ServeSettings settings{shaping, profiles, {}};
  // The test for a document comes first, so that a text that did not parse is never dereferenced;
  // `error` then holds the parser's message.
  if (!document || !readServeSettings(*document, sourceName, settings, error)) {
    return false;
  }
  shaping = settings.shaping;
  profiles = settings.profiles;
  return true;
}

// [serve] alone: a file without profiles.
bool readServeTable(Shaping& shaping, std::string_view text, std::string_view sourceName,
                    std::string& error) {
  std::vector<spnav::Profile> profiles;
  const bool accepted = readShapingConfig(shaping, profiles, text, sourceName, error);
  // Checked for refused texts as well, where the list is simply still empty. It is an EXPECT
  // because a fatal ASSERT can only stand in a function that returns void.
  EXPECT_TRUE(profiles.empty());
  return accepted;
}

// The text is parsed once and the same document is handed to both readers, so each has to accept
// what belongs to the other: the driver's keys at the top must not trouble the serve reader, nor
// [serve] the driver's.
TEST(ShapingConfigTest, ReadsTheServeTableAndLeavesTheDriverOptionsToTheDriver) {
  std::string error;
  const auto document = parseConfigText(kFullConfig, "spcball.toml", error);
  ASSERT_TRUE(document) << error;
  ServeSettings settings{Shaping{}, {}, {}};
  ASSERT_TRUE(readServeSettings(*document, "spcball.toml", settings, error)) << error;
  EXPECT_EQ(settings.shaping, fullConfigShaping());
  EXPECT_TRUE(settings.profiles.empty());

  // One file serves monitor too: the driver's reader passes the table over.
  DriverSettings driver;
  ASSERT_TRUE(applyDriverConfig(driver, *document, "spcball.toml", error)) << error;
  // The first value is DominantAxisOnly from the file and the last is RotEnable, turned off there;
  // the middle one is a default that the file does not touch.
  EXPECT_EQ(driver, (DriverSettings{true, true, false}));
}

// The second text gives b's dead zone before the general one. Applied in the order of the file,
// the 40 would overwrite the 5; the result must keep 5 at index 4 whichever table comes first.
TEST(ShapingConfigTest, IdentityWithoutTheTableAndAnAxisDeadZoneWinsWhereverItStands) {
  for (const char* text : {"", "TransEnable = true\n", "[serve]\n"}) {
    SCOPED_TRACE(text);
    Shaping shaping;
    std::string error;
    ASSERT_TRUE(readServeTable(shaping, text, "spcball.toml", error)) << error;
    EXPECT_EQ(shaping, Shaping{});
  }
  Shaping shaping;
  std::string error;
  ASSERT_TRUE(readServeTable(shaping, "[serve.b]\ndead_zone = 5\n[serve]\ndead_zone = 40\n",
                             "spcball.toml", error))
      << error;
  EXPECT_EQ(shaping.deadZone, (std::array<std::int32_t, 6>{40, 40, 40, 40, 5, 40}));
}

// Each read starts from applicationShaping(), not from the default Shaping, so that the last case,
// which gives no full_scale, shows the starting value surviving. 1 and 1000000 are the two ends of
// the accepted range; the fault test below has 0 and 1000001 refused.
TEST(ShapingConfigTest, FullScaleTakesAnOutputRangeOrTheDevicesOwnValues) {
  const std::vector<std::pair<std::string, std::int32_t>> cases{
      {"[serve]\nfull_scale = 1\n", 1},
      {"[serve]\nfull_scale = 1000000\n", 1'000'000},
      {"[serve]\nfull_scale = \"raw\"\n", spnav::kDeviceScale},
      {"[serve]\nsensitivity = 2\n", spnav::kApplicationFullScale},
  };
  for (const auto& [text, fullScale] : cases) {
    SCOPED_TRACE(text);
    Shaping shaping = applicationShaping();
    std::string error;
    ASSERT_TRUE(readServeTable(shaping, text, "spcball.toml", error)) << error;
    EXPECT_EQ(shaping.fullScale, fullScale);
  }
}

// The rule that no two axes share an output can only be judged once all the maps are read: after
// [serve.y] alone, y and z would both go to z. "none" is exempt from the rule, so b and c may both
// have it.
TEST(ShapingConfigTest, AxesMaySwapOutputsAndSeveralMayGoNowhere) {
  Shaping shaping;
  std::string error;
  ASSERT_TRUE(readServeTable(shaping,
                             "[serve.y]\nmap = \"z\"\n[serve.z]\nmap = \"y\"\n"
                             "[serve.b]\nmap = \"none\"\n[serve.c]\nmap = \"none\"\n",
                             "spcball.toml", error))
      << error;
  EXPECT_EQ(shaping.axisMap, (std::array<int, 6>{0, 2, 1, 3, spnav::kNoAxis, spnav::kNoAxis}));
}

TEST(ShapingConfigTest, FaultsNameTheLineAndTheKeyAndChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[serve]\nsensitivity = 0\n",
       "my.toml:2: serve.sensitivity = 0: expected a number from 1/1024"},
      {"[serve]\nsensitivity = nan\n", "my.toml:2: serve.sensitivity = nan: expected"},
      {"[serve]\nsensitivity = -inf\n", "serve.sensitivity = -inf: expected"},
      {"[serve]\nsensitivity = 1e40\n", "serve.sensitivity = 1e+40: expected"},
      {"[serve]\nsensitivity = \"fast\"\n", "serve.sensitivity = \"fast\": expected"},
      {"[serve.x]\nsensitivity = 2000\n", "my.toml:2: serve.x.sensitivity = 2000: expected"},
      {"[serve]\ndead_zone = -1\n",
       "serve.dead_zone = -1: expected a whole number from 0 to 32767"},
      {"[serve.b]\ndead_zone = 40000\n", "my.toml:2: serve.b.dead_zone = 40000: expected"},
      {"[serve.b]\ndead_zone = 1.5\n", "serve.b.dead_zone = 1.5: expected a whole number"},
      {"[serve.c]\ninvert = \"sideways\"\n",
       "serve.c.invert = \"sideways\": expected true or false"},
      {"[serve.a]\nmap = \"w\"\n",
       "serve.a.map = \"w\": expected an output axis: x, y, z, rx, ry, rz or \"none\""},
      {"[serve.a]\nmap = 3\n", "serve.a.map = 3: expected an output axis"},
      {"[serve.y]\n\nmap = \"x\"\n",
       "my.toml:3: serve.y.map = \"x\": axis x goes to output axis x already; give serve.x.map "
       "another output axis or \"none\""},
      {"[serve.x]\nmap = \"rx\"\n[serve.a]\nmap = \"ry\"\n[serve.b]\nmap = \"rx\"\n",
       "my.toml:6: serve.b.map = \"rx\": axis x goes to output axis rx already"},
      {"[serve]\nspeed = 2\n",
       "my.toml:2: unknown key \"serve.speed\" (known: full_scale, sensitivity, dead_zone, and "
       "the axis tables x, y, z, a, b, c, buttons; profiles in [serve.profile.NAME])"},
      {"[serve]\nfull_scale = 0\n",
       "my.toml:2: serve.full_scale = 0: expected a whole number from 1 to 1000000 (350 suits "
       "most applications), or \"raw\""},
      {"[serve]\nfull_scale = 350.5\n", "serve.full_scale = 350.5: expected"},
      {"[serve]\nfull_scale = \"device\"\n", "serve.full_scale = \"device\": expected"},
      {"[serve]\nfull_scale = 1000001\n", "serve.full_scale = 1000001: expected"},
      {"[serve]\nrotenable = false\n",
       "driver options go before the [serve] table, whose keys follow its header"},
      {"[serve.w]\ninvert = true\n", "unknown key \"serve.w\""},
      {"[serve.x]\nscale = 2\n",
       "unknown key \"serve.x.scale\" (known: sensitivity, dead_zone, invert, map)"},
      {"[serve]\nx = 5\n", "my.toml:2: serve.x must be a table ([serve.x]), not 5"},
      {"serve = 3\n", "my.toml:1: serve must be a table ([serve]), not 3"},
      {"[serve]\nsensitivity = \n", "my.toml:2: "},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    // Starts from a shaping that is not the default, so that falling back to defaults after a
    // fault would fail the comparison below just as a half-applied change would.
    Shaping shaping = fullConfigShaping();
    std::string error;
    EXPECT_FALSE(readServeTable(shaping, text, "my.toml", error));
    EXPECT_THAT(error, HasSubstr(message));
    EXPECT_EQ(shaping, fullConfigShaping());
  }
}

// Overrides of every kind over a [serve] that already sets general and axis values: FreeCAD is an
// exact name, "blender*" a pattern, and "*" an empty table that still makes a profile. Names with
// an asterisk need quotes because TOML does not allow it in a bare key.
constexpr const char* kProfilesConfig = R"([serve]
sensitivity = 2
dead_zone = 20

[serve.y]
invert = true

[serve.a]
dead_zone = 60
map = "rz"

[serve.c]
map = "rx"

[serve.profile.FreeCAD]
sensitivity = 0.5

[serve.profile.FreeCAD.b]
invert = true

[serve.profile."blender*"]
dead_zone = 40
full_scale = "raw"

[serve.profile."blender*".y]
invert = false
sensitivity = 1.5

[serve.profile."blender*".a]
map = "rx"

[serve.profile."blender*".c]
map = "none"

[serve.profile."*"]
)";

// Each expected profile is built as the reader's result is defined: a copy of the finished [serve]
// shaping with only the profile's own keys changed.
TEST(ProfileConfigTest, AProfileOverridesServeKeyByKeyAndTheMostSpecificComesFirst) {
  Shaping global = applicationShaping();
  std::vector<spnav::Profile> profiles;
  std::string error;
  ASSERT_TRUE(readShapingConfig(global, profiles, kProfilesConfig, "spcball.toml", error)) << error;

  Shaping expectedGlobal = applicationShaping();
  expectedGlobal.sensitivity = 2.0f;
  expectedGlobal.deadZone = {20, 20, 20, 60, 20, 20};
  expectedGlobal.invert[1] = true;
  expectedGlobal.axisMap = {0, 1, 2, 5, 4, 3};
  EXPECT_EQ(global, expectedGlobal);

  Shaping freecad = expectedGlobal;
  // The profile's sensitivity replaces the 2 of [serve] and is not multiplied by it. y's inversion
  // is inherited, so b's comes on top of it.
  freecad.sensitivity = 0.5f;
  freecad.invert[4] = true;
  // The global dead zone is overridden, a's own is not; a's map goes back to rx, c's nowhere.
  Shaping blender = expectedGlobal;
  // An axis's own value beats a general one even when the general one is the profile's: 40
  // replaces the inherited 20s, but a keeps the 60 of [serve.a]. The merged array alone cannot
  // tell the two kinds apart, so filling a copy of it with 40 would lose the 60.
  blender.deadZone = {40, 40, 40, 60, 40, 40};
  blender.fullScale = spnav::kDeviceScale;
  blender.invert[1] = false;
  // Only y's own factor changes; the general 2 stays, and the report below shows their product, 3.
  blender.axisSensitivity[1] = 1.5f;
  // c has to be sent to "none" here: with a back on rx (3), the rx that c inherits from [serve]
  // would be a clash.
  blender.axisMap = {0, 1, 2, 3, 4, spnav::kNoAxis};
  // The order is part of the result, since a client gets the first profile that matches: "*"
  // anywhere but last would hide those after it. Its empty table leaves it equal to [serve].
  EXPECT_EQ(profiles, (std::vector<spnav::Profile>{
                          {"FreeCAD", freecad}, {"blender*", blender}, {"*", expectedGlobal}}));
}

TEST(ProfileConfigTest, FaultsNameTheFileTheLineAndTheKeyAndChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[serve.profile.FreeCAD]\nspeed = 2\n",
       "my.toml:2: unknown key \"serve.profile.FreeCAD.speed\" (known: full_scale, sensitivity, "
       "dead_zone, and the axis tables x, y, z, a, b, c, buttons)"},
      {"[serve.profile.FreeCAD]\nfull_scale = 0\n",
       "my.toml:2: serve.profile.FreeCAD.full_scale = 0: expected a whole number from 1"},
      {"[serve.profile.FreeCAD]\nprofile = 2\n",
       "my.toml:2: unknown key \"serve.profile.FreeCAD.profile\""},
      {"[serve.profile.\"blender*\".x]\nscale = 2\n",
       "my.toml:2: unknown key \"serve.profile.\\\"blender*\\\".x.scale\" (known: sensitivity, "
       "dead_zone, invert, map)"},
      {"[serve.profile.FreeCAD]\n\nsensitivity = 0\n",
       "my.toml:3: serve.profile.FreeCAD.sensitivity = 0: expected a number from 1/1024"},
      {"[serve.profile.FreeCAD.b]\ninvert = \"sideways\"\n",
       "my.toml:2: serve.profile.FreeCAD.b.invert = \"sideways\": expected true or false"},
      {"[serve.profile.FreeCAD]\ndead_zone = -3\n",
       "my.toml:2: serve.profile.FreeCAD.dead_zone = -3: expected a whole number from 0 to 32767"},
      {"[serve.profile.FreeCAD]\nsensitivity = 1\n[serve.profile.freecad]\ndead_zone = 3\n",
       "my.toml:3: serve.profile.freecad: the same name as serve.profile.FreeCAD (line 1), since "
       "names are matched regardless of case; keep one of them"},
      {"[serve.profile.\"Blender*\"]\n[serve.profile.\"BLENDER*\"]\n",
       "my.toml:2: serve.profile.\"BLENDER*\": the same name as serve.profile.\"Blender*\" (line "
       "1)"},
      {"[serve.profile.\"\"]\nsensitivity = 1\n",
       "my.toml:1: serve.profile.\"\": a profile needs "
       "a name"},
      {"[serve]\nprofile = 3\n",
       "my.toml:2: serve.profile must hold one table per application ([serve.profile.NAME]), not "
       "3"},
      {"[serve.profile]\nFreeCAD = 0.5\n",
       "my.toml:2: serve.profile.FreeCAD must be a table ([serve.profile.FreeCAD]), not 0.5"},
      // A map that meets one of [serve]'s is blamed in the profile, with the key to change.
      {"[serve.a]\nmap = \"rz\"\n[serve.c]\nmap = \"rx\"\n[serve.profile.FreeCAD.b]\nmap = "
       "\"rz\"\n",
       "my.toml:6: serve.profile.FreeCAD.b.map = \"rz\": axis a goes to output axis rz already; "
       "give serve.profile.FreeCAD.a.map another output axis or \"none\""},
      {"[serve.profile.FreeCAD.x]\nmap = \"y\"\n",
       "my.toml:2: serve.profile.FreeCAD.x.map = \"y\": axis y goes to output axis y already; "
       "give serve.profile.FreeCAD.y.map another output axis or \"none\""},
      // [serve] must hold by itself: clients without a profile get it.
      {"[serve.x]\nmap = \"y\"\n[serve.profile.FreeCAD.y]\nmap = \"x\"\n",
       "my.toml:2: serve.x.map = \"y\": axis y goes to output axis y already"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    Shaping shaping = fullConfigShaping();
    // A profile list from before the read, which a refused file must neither empty nor add to.
    std::vector<spnav::Profile> profiles{{"kept", Shaping{}}};
    std::string error;
    EXPECT_FALSE(readShapingConfig(shaping, profiles, text, "my.toml", error));
    EXPECT_THAT(error, HasSubstr(message));
    EXPECT_EQ(shaping, fullConfigShaping());
    EXPECT_EQ(profiles, (std::vector<spnav::Profile>{{"kept", Shaping{}}}));
  }
}

TEST(ProfileConfigTest, TheCheckShowsWhatEachClientGetsAxisByAxis) {
  Shaping global = applicationShaping();
  std::vector<spnav::Profile> profiles;
  std::string error;
  ASSERT_TRUE(readShapingConfig(global, profiles, kProfilesConfig, "spcball.toml", error)) << error;
  // Taking the last entry removes "*" only because the most specific profiles come first.
  profiles.pop_back();  // "*", the same as [serve]
  // Full deflection is the full scale times both sensitivities, with a sign. x gives 350 * 2 =
  // 700, and y, inverted, -700. The frame turns z and c, so they are negative without being
  // inverted; b in FreeCAD is inverted and gives 350 * 0.5 = 175 with a minus. With "raw" the base
  // is 10000 for x, y and z and 5000 for a and b: y gives 10000 * 2 * 1.5 = 30000, a gives 5000 *
  // 2 = 10000. An axis that goes nowhere has dashes.
  EXPECT_EQ(shapingReport(global, profiles),
            "The axes go out in the applications' frame: the device's z and c change sign (z "
            "into the screen)\n"
            "Clients whose name, or without one whose program, no profile matches: [serve]\n"
            "  axis  goes to  sensitivity  dead zone  inverted  full deflection\n"
            "  x     x        2            20         no        +700\n"
            "  y     y        2            20         yes       -700\n"
            "  z     z        2            20         no        -700\n"
            "  a     rz       2            60         no        +700\n"
            "  b     ry       2            20         no        +700\n"
            "  c     rx       2            20         no        -700\n"
            "Profiles, most specific first: a client gets the first that matches its name, or "
            "without one its program's (regardless of case)\n"
            "profile \"FreeCAD\", an exact name\n"
            "  axis  goes to  sensitivity  dead zone  inverted  full deflection\n"
            "  x     x        0.5          20         no        +175\n"
            "  y     y        0.5          20         yes       -175\n"
            "  z     z        0.5          20         no        -175\n"
            "  a     rz       0.5          60         no        +175\n"
            "  b     ry       0.5          20         yes       -175\n"
            "  c     rx       0.5          20         no        -175\n"
            "profile \"blender*\", a pattern\n"
            "  axis  goes to  sensitivity  dead zone  inverted  full deflection\n"
            "  x     x        2            40         no        +20000\n"
            "  y     y        3            40         no        +30000\n"
            "  z     z        2            40         no        -20000\n"
            "  a     rx       2            60         no        +10000\n"
            "  b     ry       2            40         no        +10000\n"
            "  c     none     -            -          -         -\n");
  // Compares from the last "No " to the end of the report, so nothing may follow this sentence.
  // Without any "No " the position would be npos and substr would throw.
  EXPECT_EQ(shapingReport(Shaping{}, {}).substr(shapingReport(Shaping{}, {}).rfind("No ")),
            "No profiles ([serve.profile.NAME]): every client gets [serve].\n");
}

TEST(ProfileConfigTest, TheCheckShowsControlsInNamesEscaped) {
  // The first name holds ESC, the second the same kind of control as one character, U+009B, which
  // is two bytes in UTF-8. Its literal is split because a hex escape takes in all hex digits that
  // follow, so "\x9b2J" would read the 2 as part of the escape. The third is an ordinary accented
  // letter, which must come out unescaped.
  const std::vector<spnav::Profile> profiles{{"esc\x1b[2J", Shaping{}},
                                             {"csi\xc2\x9b"
                                              "2J",
                                              Shaping{}},
                                             {"caf\xc3\xa9", Shaping{}}};
  const std::string report = shapingReport(Shaping{}, profiles);
  EXPECT_THAT(report, HasSubstr("profile \"esc\\x1b[2J\", an exact name\n"));
  EXPECT_THAT(report, HasSubstr("profile \"csi\\xc2\\x9b2J\", an exact name\n"));
  EXPECT_THAT(report, HasSubstr("profile \"caf\xc3\xa9\", an exact name\n"));
}

// The applications' frame already changes the sign of z and c, so an inversion set on one of them
// turns it back. x and b keep their sign in that frame, which is why the first case names no
// table. Tables are listed with [serve] first, then the profiles.
TEST(ProfileConfigTest, NamesTheTablesWhoseInversionOfZOrCTheNewFrameTurnsAgainstTheHand) {
  const struct {
    const char* config;
    const char* tables;
  } cases[] = {
      {"[serve.x]\ninvert = true\n[serve.b]\ninvert = true\n", ""},
      {"[serve.z]\ninvert = true\n[serve.c]\ninvert = true\n", "[serve.z], [serve.c]"},
      // A profile inherits [serve]'s inversion, and is named only for one of its own.
      {"[serve.z]\ninvert = true\n[serve.profile.FreeCAD]\n[serve.profile.\"blender*\".c]\n"
       "invert = true\n",
       "[serve.z], [serve.profile.\"blender*\".c]"},
  };
  for (const auto& c : cases) {
    Shaping global = applicationShaping();
    std::vector<spnav::Profile> profiles;
    std::string error;
    ASSERT_TRUE(readShapingConfig(global, profiles, c.config, "spcball.toml", error)) << error;
    EXPECT_EQ(tablesInvertingFlippedAxes(global, profiles), c.tables) << c.config;
    // In the device's own frame nothing turns, so no inversion needs a word.
    global.frame = spnav::Frame::kDevice;
    // Every profile holds a complete shaping with a frame of its own, so changing the global one
    // does not reach them; left out, the "blender*" profile would still be named.
    for (spnav::Profile& profile : profiles) {
      profile.shaping.frame = spnav::Frame::kDevice;
    }
    EXPECT_EQ(tablesInvertingFlippedAxes(global, profiles), "") << c.config;
  }
}

// A table of its own beside the shaping, as a later setting adds one: it reaches its reader in
// [serve] and in each profile, its faults end the read with nothing changed, and without its
// reader it is an unknown key.
TEST(ServeTablesTest, ATableOfItsOwnIsReadByItsReaderInServeAndInEachProfile) {
  std::vector<std::string> places;
  ServeTable extra;
  extra.key = "extra";
  // A stand-alone reader that leaves three traces to check: the places it was called for, a
  // refusal with a message of its own, and a changed dead zone in the settings it was given.
  extra.read = [&places](const toml::node& node, const ServeTablePlace& place,
                         ServeSettings& settings, std::string& error) {
    // `profile` is null for a table directly under [serve] and points to the profile's name
    // otherwise, which gives "serve.extra" or "serve.profile.FreeCAD.extra of FreeCAD".
    places.push_back(place.table + (place.profile != nullptr ? " of " + *place.profile : ""));
    // The node arrives unchecked: for `extra = 3` it is a number, and refusing it is the reader's
    // task. The null test has to come before contains().
    if (node.as_table() == nullptr || node.as_table()->contains("bad")) {
      error = sourceLine(place.sourceName, node.source()) + place.table + ": refused";
      return false;
    }
    settings.shaping.deadZone[0] = 7;
    return true;
  };
  const std::vector<ServeTable> tables{extra};
  const auto read = [&](const std::string& text, ServeSettings& settings, std::string& error,
                        std::span<const ServeTable> with) {
    // Forgets the calls of the read before, so that `places` holds those of one read only.
    places.clear();
    const auto document = parseConfigText(text, "my.toml", error);
    return document && readServeSettings(*document, "my.toml", settings, error, with);
  };

  ServeSettings settings;
  std::string error;
  ASSERT_TRUE(
      read("[serve]\nsensitivity = 2\n[serve.extra]\n[serve.profile.FreeCAD.extra]\n"
           "[serve.profile.\"blender*\"]\n",
           settings, error, tables))
      << error;
  // [serve] comes before the profiles, and the reader is not called for "blender*", which has no
  // such table; that profile is still counted among the two below.
  EXPECT_EQ(places,
            (std::vector<std::string>{"serve.extra", "serve.profile.FreeCAD.extra of FreeCAD"}));
  EXPECT_EQ(settings.shaping.sensitivity, 2.0f);
  EXPECT_EQ(settings.shaping.deadZone[0], 7);
  EXPECT_EQ(settings.profiles.size(), 2u);

  const struct {
    std::string text;
    // A span does not own its elements: these refer to `tables` above, which must outlive the
    // cases. The tables passed take the place of the usual ones, so the list of known keys ends in
    // "extra" where it otherwise ends in "buttons", and with an empty span "extra" itself is
    // unknown.
    std::span<const ServeTable> tables;
    std::string message;
  } faults[] = {
      {"[serve.profile.FreeCAD.extra]\nbad = 1\n", tables,
       "my.toml:1: serve.profile.FreeCAD.extra: refused"},
      {"[serve]\nextra = 3\n", tables, "my.toml:2: serve.extra: refused"},
      {"[serve]\nspeed = 3\n", tables,
       "my.toml:2: unknown key \"serve.speed\" (known: full_scale, sensitivity, dead_zone, and "
       "the axis tables x, y, z, a, b, c, extra; profiles in [serve.profile.NAME])"},
      {"[serve.extra]\n", {}, "my.toml:1: unknown key \"serve.extra\""},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.text);
    ServeSettings kept;
    kept.profiles = {{"kept", Shaping{}}};
    // readServeSettings() is given `kept` directly here, without the copy that readShapingConfig()
    // makes, so this comparison shows that the function itself leaves the settings alone when it
    // fails.
    const ServeSettings before = kept;
    EXPECT_FALSE(read(fault.text, kept, error, fault.tables));
    EXPECT_THAT(error, ::testing::StartsWith(fault.message));
    EXPECT_EQ(kept, before);
  }
}

// Puts the program's name and the command in front, as they stand in a real argument list, so that
// the tests give only the options.
ParsedCommandLine parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"spcball", "serve"});
  return parseCommandLine(arguments);
}

TEST(ServeCommandLineTest, DefaultsServeTheSimulatedDeviceScaledForApplicationsOnAPrivateSocket) {
  const ParsedCommandLine parsed = parse({});
  const auto* serve = std::get_if<ServeCommand>(&parsed.command);
  ASSERT_NE(serve, nullptr) << parsed.message;
  EXPECT_FALSE(serve->device);
  EXPECT_FALSE(serve->socketPath);
  // Only the owner may read and write the socket; on Linux connecting takes write permission, so
  // other users are kept out unless --socket-mode says otherwise.
  EXPECT_EQ(serve->socketMode, 0600u);
  EXPECT_FALSE(serve->simulator.scriptPath);
  Shaping forApplications;
  forApplications.frame = spnav::Frame::kApplication;
  // Written as a number and not taken from the constant, so that a change of the default that
  // users see is noticed here.
  forApplications.fullScale = 350;
  EXPECT_EQ(serve->serveSettings.shaping, forApplications);
  EXPECT_EQ(serve->driver, (DriverSettings{false, true, true}));
}

TEST(ServeCommandLineTest, TakesTheDeviceSocketAndConfigOptions) {
  TemporaryFile config(kFullConfig);
  const ParsedCommandLine parsed =
      parse({"--device", "/dev/ttyS0", "--rate", "4800", "--socket", "/tmp/s.sock", "--socket-mode",
             "660", "--config", config.path(), "--option", "RotEnable=on", "--debug", "--log",
             "/tmp/serve.log"});
  const auto* serve = std::get_if<ServeCommand>(&parsed.command);
  ASSERT_NE(serve, nullptr) << parsed.message;
  EXPECT_EQ(serve->device, "/dev/ttyS0");
  EXPECT_EQ(serve->rate, 4800);
  EXPECT_EQ(serve->socketPath, "/tmp/s.sock");
  // The mode is read as octal with or without a leading zero: "660" is 0660, not decimal 660.
  EXPECT_EQ(serve->socketMode, 0660u);
  EXPECT_TRUE(serve->debug);
  EXPECT_EQ(serve->logPath, "/tmp/serve.log");
  // The file turns RotEnable off and --option turns it on again, so the last value is true: the
  // command line wins. DominantAxisOnly still comes from the file.
  EXPECT_EQ(serve->driver, (DriverSettings{true, true, true}));
  Shaping expected = fullConfigShaping();
  expected.frame = spnav::Frame::kApplication;  // no key changes it
  EXPECT_EQ(serve->serveSettings.shaping, expected);

  TemporaryFile script("motion 1 2 3 4 5 6\n");
  const ParsedCommandLine scripted = parse({"--script", script.path()});
  const auto* simulated = std::get_if<ServeCommand>(&scripted.command);
  ASSERT_NE(simulated, nullptr) << scripted.message;
  EXPECT_EQ(simulated->simulator.scriptPath, script.path());
}

// A reload reads the command's arguments again over the file as it is now: the file's changes
// come in, and what the command line gave still wins over the file.
TEST(ServeCommandLineTest, ReadAgainTakesTheFileAsItIsNowUnderTheCommandLine) {
  TemporaryFile config("device = \"/dev/ttyS1\"\nrate = 2400\n[serve]\nsensitivity = 2\n");
  const ParsedCommandLine parsed =
      parse({"--device", "/dev/ttyS0", "--rate", "4800", "--config", config.path()});
  const auto* serve = std::get_if<ServeCommand>(&parsed.command);
  ASSERT_NE(serve, nullptr) << parsed.message;
  // The temporary stream empties the file, writes it and is destroyed at the end of the statement,
  // which flushes and closes it. A named stream could still hold the text in its buffer when the
  // file is read below.
  std::ofstream(config.path())
      << "device = \"/dev/ttyS1\"\nrate = 2400\n[serve]\nsensitivity = 3\n";

  // Starts from a fresh command: only the arguments and the list of default files are carried over
  // from the first reading. The 3 therefore comes from the changed file, and 4800 from --rate over
  // the file's 2400.
  ServeCommand again;
  std::string error;
  ASSERT_TRUE(readServeCommand(serve->arguments, serve->defaultConfigFiles, again, error)) << error;
  EXPECT_EQ(again.device, "/dev/ttyS0");
  EXPECT_EQ(again.rate, 4800);
  EXPECT_EQ(again.serveSettings.shaping.sensitivity, 3.0f);
}

TEST(ServeCommandLineTest, UsageErrorsExitWithTwoAndNameTheFault) {
  TemporaryFile badShaping("[serve.x]\nsensitivity = 0\n");
  TemporaryFile badScript("buttons 5000\n");
  // "0999" has digits that are not octal, and "1777" is octal but goes beyond the nine permission
  // bits. The last case has two faults, a device together with a script and a script that is bad,
  // and the message must speak of the first.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--socket-mode", "0999"}, "--socket-mode \"0999\": expected an octal mode"},
      {{"--socket-mode", "1777"}, "--socket-mode \"1777\""},
      {{"--socket-mode", "rw"}, "--socket-mode \"rw\""},
      {{"--config", badShaping.path()}, badShaping.path() + ":2: serve.x.sensitivity = 0"},
      {{"--config", "/nonexistent/serve.toml"}, "/nonexistent/serve.toml"},
      {{"--option", "Speed=2"}, "unknown option \"Speed\""},
      {{"--script", "/nonexistent/script"}, "/nonexistent/script"},
      {{"--script", badScript.path()}, "line 1"},
      {{"--device", "/dev/ttyS0", "--script", badScript.path()}, "excludes"},
  };
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const ParsedCommandLine parsed = parse(arguments);
    // A refused command line leaves no command at all, so a caller cannot run one that is half
    // filled in; the exit code and the message take its place.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parsed.command));
    EXPECT_EQ(parsed.exitCode, kExitUsage);
    EXPECT_THAT(parsed.message, HasSubstr(message));
  }
}

TEST(ServeCommandLineTest, HelpExplainsTheSocketTheDriverOptionsAndTheShapingTable) {
  const ParsedCommandLine parsed = parse({"--help"});
  EXPECT_EQ(parsed.exitCode, kExitSuccess);
  // Looks for pieces and not for the whole text, so that the wording may change as long as each
  // subject is still explained.
  for (const char* piece :
       {"Usage: spcball serve", "$SPNAV_SOCKET", "$XDG_RUNTIME_DIR/spnav.sock", "--socket-mode",
        "DominantAxisOnly", "[serve]", "[serve.x]", "dead_zone", "invert", "map = \"x\"",
        "full_scale", "[serve.profile.NAME]", "--check-config", "Exit status"}) {
    EXPECT_THAT(parsed.message, HasSubstr(piece));
  }
}

TEST(ShellWordTest, QuotesOnlyWhatTheShellWouldRead) {
  // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds \'
  // and opens it again: it's becomes 'it'\''s'. Inside them $HOME is not expanded and the
  // semicolon does not end the command. An empty text needs '' or the word would vanish from the
  // command line.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/run/user/1000/spnav.sock", "/run/user/1000/spnav.sock"},
      {"/tmp/my socket", "'/tmp/my socket'"},
      {"/tmp/it's", "'/tmp/it'\\''s'"},
      {"/tmp/$HOME;x", "'/tmp/$HOME;x'"},
      {"", "''"},
  };
  for (const auto& [text, word] : cases) {
    EXPECT_EQ(shellWord(text), word);
  }
}

}  // namespace
}  // namespace spcball::tools
