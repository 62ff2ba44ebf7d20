// The settings of `spcball serve`: the [serve] shaping table of the configuration file, and the
// command line that carries it, the socket options and the simulator's script to the command.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temporary_file.h"
#include "tools/command_line.h"
#include "tools/driver_settings.h"
#include "tools/serve.h"
#include "tools/shaping_settings.h"

namespace spcball::tools {
namespace {

using spcball::testing::TemporaryFile;

using spnav::Shaping;
using ::testing::HasSubstr;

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

Shaping fullConfigShaping() {
  Shaping expected;
  expected.fullScale = 700;
  expected.sensitivity = 1.5f;
  expected.axisSensitivity[3] = 0.5f;
  expected.deadZone = {20, 20, 20, 60, 20, 20};
  expected.invert[1] = true;
  expected.invert[5] = true;
  expected.axisMap = {0, 1, spnav::kNoAxis, 5, 4, 3};
  return expected;
}

TEST(ShapingConfigTest, ReadsTheServeTableAndLeavesTheDriverOptionsToTheDriver) {
  Shaping shaping;
  std::string error;
  ASSERT_TRUE(applyShapingConfigText(shaping, kFullConfig, "spcball.toml", error)) << error;
  EXPECT_EQ(shaping, fullConfigShaping());

  // One file serves monitor too: the driver's reader passes the table over.
  DriverSettings driver;
  ASSERT_TRUE(applyConfigText(driver, kFullConfig, "spcball.toml", error)) << error;
  EXPECT_EQ(driver, (DriverSettings{true, true, false}));
}

TEST(ShapingConfigTest, IdentityWithoutTheTableAndAnAxisDeadZoneWinsWhereverItStands) {
  for (const char* text : {"", "TransEnable = true\n", "[serve]\n"}) {
    SCOPED_TRACE(text);
    Shaping shaping;
    std::string error;
    ASSERT_TRUE(applyShapingConfigText(shaping, text, "spcball.toml", error)) << error;
    EXPECT_EQ(shaping, Shaping{});
  }
  Shaping shaping;
  std::string error;
  ASSERT_TRUE(applyShapingConfigText(shaping, "[serve.b]\ndead_zone = 5\n[serve]\ndead_zone = 40\n",
                                     "spcball.toml", error))
      << error;
  EXPECT_EQ(shaping.deadZone, (std::array<std::int32_t, 6>{40, 40, 40, 40, 5, 40}));
}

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
    ASSERT_TRUE(applyShapingConfigText(shaping, text, "spcball.toml", error)) << error;
    EXPECT_EQ(shaping.fullScale, fullScale);
  }
}

TEST(ShapingConfigTest, AxesMaySwapOutputsAndSeveralMayGoNowhere) {
  Shaping shaping;
  std::string error;
  ASSERT_TRUE(applyShapingConfigText(shaping,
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
       "the axis tables x, y, z, a, b, c)"},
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
    Shaping shaping = fullConfigShaping();
    std::string error;
    EXPECT_FALSE(applyShapingConfigText(shaping, text, "my.toml", error));
    EXPECT_THAT(error, HasSubstr(message));
    EXPECT_EQ(shaping, fullConfigShaping());
  }
}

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
  EXPECT_EQ(serve->socketMode, 0600u);
  EXPECT_FALSE(serve->simulator.scriptPath);
  Shaping scaled;
  scaled.fullScale = 350;
  EXPECT_EQ(serve->shaping, scaled);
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
  EXPECT_EQ(serve->socketMode, 0660u);
  EXPECT_TRUE(serve->debug);
  EXPECT_EQ(serve->logPath, "/tmp/serve.log");
  EXPECT_EQ(serve->driver, (DriverSettings{true, true, true}));
  EXPECT_EQ(serve->shaping, fullConfigShaping());

  TemporaryFile script("motion 1 2 3 4 5 6\n");
  const ParsedCommandLine scripted = parse({"--script", script.path()});
  const auto* simulated = std::get_if<ServeCommand>(&scripted.command);
  ASSERT_NE(simulated, nullptr) << scripted.message;
  EXPECT_EQ(simulated->simulator.scriptPath, script.path());
}

TEST(ServeCommandLineTest, UsageErrorsExitWithTwoAndNameTheFault) {
  TemporaryFile badShaping("[serve.x]\nsensitivity = 0\n");
  TemporaryFile badScript("buttons 5000\n");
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
      {{"--rate", "300"}, "--rate"},
  };
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const ParsedCommandLine parsed = parse(arguments);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parsed.command));
    EXPECT_EQ(parsed.exitCode, kExitUsage);
    EXPECT_THAT(parsed.message, HasSubstr(message));
  }
}

TEST(ServeCommandLineTest, HelpExplainsTheSocketTheDriverOptionsAndTheShapingTable) {
  const ParsedCommandLine parsed = parse({"--help"});
  EXPECT_EQ(parsed.exitCode, kExitSuccess);
  for (const char* piece : {"Usage: spcball serve", "$SPNAV_SOCKET", "$XDG_RUNTIME_DIR/spnav.sock",
                            "--socket-mode", "DominantAxisOnly", "[serve]", "[serve.x]",
                            "dead_zone", "invert", "map = \"x\"", "full_scale", "Exit status"}) {
    EXPECT_THAT(parsed.message, HasSubstr(piece));
  }
}

TEST(ShellWordTest, QuotesOnlyWhatTheShellWouldRead) {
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
