// End-to-end: the real `spcball` binary, monitor against simulate, with the real bring-up
// pauses (about 5.5 s a device). What the simulated device sends must be what the monitor
// reports, event for event.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temporary_folder.h"
#include "tests/support/time_limit.h"
#include "tests/tools/device_link.h"
#include "tests/tools/process.h"
#include "tests/tools/simulation.h"

namespace spcball::tools {
namespace {

using spcball::testing::limitFor;
using spcball::testing::TemporaryFolder;
using testing::DeviceLink;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Process;
using testing::Simulation;

const std::string kBinary = SPCBALL_BINARY;
constexpr std::chrono::seconds kRunTimeout{40};

struct Event {
  int x, y, z, a, b, c;
  unsigned buttons;
  bool operator==(const Event&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << "{" << e.x << ", " << e.y << ", " << e.z << ", " << e.a << ", " << e.b << ", "
               << e.c << ", buttons " << e.buttons << "}";
  }
};

std::vector<Event> parseEvents(const std::vector<std::string>& lines) {
  std::vector<Event> events;
  long long lastTime = 0;
  for (const std::string& line : lines) {
    const auto json = nlohmann::json::parse(line);
    events.push_back({json.at("x"), json.at("y"), json.at("z"), json.at("a"), json.at("b"),
                      json.at("c"), json.at("buttons")});
    const long long time = json.at("timestamp_us");
    EXPECT_GE(time, lastTime);
    lastTime = time;
  }
  return events;
}

// Every step 40 ms after the one before. The motion values test the driver's glitch limiter
// (a growth in magnitude of more than 5000 over the last reported value moves 1000, or 500 for
// a rotation, toward the new value) and its clamp (+-10000, +-5000); the last motion packet
// carries the bytes that must travel escaped (0x0D, 0x11, 0x13, "^").
std::string script(bool withLineFaults) {
  std::string text = R"(motion 100 -200 300 -400 500 -600
pause 40
buttons 0x005
pause 40
)";
  if (withLineFaults) {
    // XON, XOFF and junk, ended by a CR: a packet of no known type.
    text += "raw 11 13 7A 7F 00 0D\npause 40\n";
  }
  text += R"(motion 9000 0 0 7000 0 0
pause 40
motion 9000 0 0 7000 0 0
pause 40
motion 9000 0 0 7000 0 0
pause 40
motion 9000 0 0 7000 0 0
pause 40
motion 9000 0 0 7000 0 0
pause 40
motion 16000 0 0 7000 0 0
pause 40
motion 12000 -12000 0 -6000 0 0
pause 40
)";
  if (withLineFaults) {
    // An overlong run: 2000 bytes without a CR, then one.
    text += "raw";
    for (int i = 0; i < 2000; ++i) {
      text += " 78";
    }
    text += " 0D\npause 40\n";
  }
  text += R"(key 3
pause 40
motion 0x0D11 0x135E 0x0D0D 0x1113 0x5E5E 0x0013
pause 40
buttons 0x0FFF
pause 40
buttons 0
)";
  return text;
}

// What the script must produce with translations and rotations on, worked out by hand:
const std::vector<Event> kAllAxes{
    {100, -200, 300, -400, 500, -600, 0},
    {100, -200, 300, -400, 500, -600, 5},  // "." carries the last reported axes
    {1100, 0, 0, 100, 0, 0, 5},            // 9000 limited to 100 + 1000, 7000 to -400 + 500
    {2100, 0, 0, 600, 0, 0, 5},
    {3100, 0, 0, 1100, 0, 0, 5},
    {4100, 0, 0, 1600, 0, 0, 5},
    {9000, 0, 0, 2100, 0, 0, 5},           // 9000 grows 4900 over 4100: taken whole
    {10000, 0, 0, 5000, 0, 0, 5},          // 16000 limited to 10000; 7000 grows 4900: clamped
    {10000, -1000, 0, -5000, 0, 0, 5},     // 12000 clamped; -12000 limited; -6000 clamped
    {10000, -1000, 0, -5000, 0, 0, 3},     // "K" replaces the button set
    {3345, 4958, 3341, 4371, 500, 19, 3},  // 0x5E5E = 24158 grows past 5000: limited to 500
    {3345, 4958, 3341, 4371, 500, 19, 4095},
    {3345, 4958, 3341, 4371, 500, 19, 0},
};

// The same with DominantAxisOnly on and RotEnable off: only the largest translation stays, and
// the limiter measures each packet against what was reported after the filters.
const std::vector<Event> kDominantTranslation{
    {0, 0, 300, 0, 0, 0, 0},   {0, 0, 300, 0, 0, 0, 5},   {1000, 0, 0, 0, 0, 0, 5},
    {2000, 0, 0, 0, 0, 0, 5},  {3000, 0, 0, 0, 0, 0, 5},  {4000, 0, 0, 0, 0, 0, 5},
    {9000, 0, 0, 0, 0, 0, 5},  {10000, 0, 0, 0, 0, 0, 5}, {10000, 0, 0, 0, 0, 0, 5},
    {10000, 0, 0, 0, 0, 0, 3}, {0, 4958, 0, 0, 0, 0, 3},  {0, 4958, 0, 0, 0, 0, 4095},
    {0, 4958, 0, 0, 0, 0, 0},
};

std::vector<std::string> monitorArguments(const std::string& device, std::size_t count) {
  return {kBinary,    "monitor", "--device", device,
          "--format", "json",    "--count",  std::to_string(count)};
}

TEST(MonitorEndToEnd, ReportsExactlyWhatTheScriptSends) {
  TemporaryFolder files("spcball-e2e");
  Simulation device({"--script", files.write("script.txt", script(false))});
  Process monitor(monitorArguments(device.path(), kAllAxes.size()));
  ASSERT_EQ(monitor.wait(kRunTimeout), 0) << monitor.err();
  EXPECT_EQ(parseEvents(monitor.outLines()), kAllAxes);
}

TEST(MonitorEndToEnd, AppliesOptionsFromTheConfigFileAndTheCommandLine) {
  TemporaryFolder files("spcball-e2e");
  Simulation device({"--script", files.write("script.txt", script(false))});
  std::vector<std::string> arguments = monitorArguments(device.path(), kAllAxes.size());
  arguments.insert(arguments.end(),
                   {"--config", files.write("spcball.toml", "DominantAxisOnly = true\n"),
                    "--option", "RotEnable=off"});
  Process monitor(arguments);
  ASSERT_EQ(monitor.wait(kRunTimeout), 0) << monitor.err();
  EXPECT_EQ(parseEvents(monitor.outLines()), kDominantTranslation);
}

TEST(MonitorEndToEnd, TheUserConfigFileNamesTheDeviceAndDebugSaysItWasRead) {
  TemporaryFolder files("spcball-e2e");
  Simulation device({"--script", files.write("script.txt", script(false))});
  const std::string config =
      files.write("config/spcball/config.toml", "device = \"" + device.path() +
                                                    "\"\nDominantAxisOnly = true\n"
                                                    "RotEnable = false\n");
  Process monitor({"/usr/bin/env", "XDG_CONFIG_HOME=" + files.path() + "/config", kBinary,
                   "monitor", "--format", "json", "--count",
                   std::to_string(kDominantTranslation.size()), "--debug"});
  ASSERT_EQ(monitor.wait(kRunTimeout), 0) << monitor.err();
  EXPECT_THAT(monitor.err(), HasSubstr("spcball: configuration read from " + config + "\n"));
  EXPECT_EQ(parseEvents(monitor.outLines()), kDominantTranslation);
}

TEST(MonitorEndToEnd, LineNoiseAndOverlongRunsLeaveThePacketsAroundThemWhole) {
  TemporaryFolder files("spcball-e2e");
  Simulation device({"--script", files.write("script.txt", script(true)), "--noise", "50",
                     "--overlong", "6", "--seed", "5"});
  Process monitor(monitorArguments(device.path(), kAllAxes.size()));
  ASSERT_EQ(monitor.wait(kRunTimeout), 0) << monitor.err();
  EXPECT_EQ(parseEvents(monitor.outLines()), kAllAxes);
}

TEST(MonitorEndToEnd, ReportsAnUnpluggedDeviceAndResumesWhenItIsBack) {
  DeviceLink link;
  auto device = std::make_unique<Simulation>(std::vector<std::string>{});
  link.plugIn(device->path());
  Process monitor({kBinary, "monitor", "--device", link.path(), "--format", "json"});
  ASSERT_TRUE(monitor.waitFor([&] { return !monitor.outLines().empty(); }, kRunTimeout))
      << "no events before the loss\n"
      << monitor.err();
  link.unplug();
  device.reset();
  ASSERT_TRUE(
      monitor.waitFor([&] { return monitor.err().find("device lost") != std::string::npos; },
                      limitFor(std::chrono::seconds(1))))
      << monitor.err();
  device = std::make_unique<Simulation>(std::vector<std::string>{});
  link.plugIn(device->path());
  // The monitor tries the path again within 8 s of the loss, then brings the device up (5.5 s).
  ASSERT_TRUE(monitor.waitFor(
      [&] { return monitor.err().find("spcball monitor: device up again\n") != std::string::npos; },
      limitFor(std::chrono::milliseconds(13'500))))
      << monitor.err();
  const std::size_t eventsBefore = monitor.outLines().size();
  EXPECT_TRUE(monitor.waitFor([&] { return monitor.outLines().size() > eventsBefore + 10; },
                              std::chrono::seconds(5)))
      << "no events after the device came back\n"
      << monitor.err();
  monitor.signal(SIGINT);
  EXPECT_EQ(monitor.wait(std::chrono::seconds(10)), 0) << monitor.err();
  EXPECT_NO_THROW(parseEvents(monitor.outLines()));
}

TEST(MonitorEndToEnd, DeviceThatDoesNotAnswerItsResetEndsWithStatusOne) {
  Simulation device({"--no-reset-reply"});
  Process monitor(monitorArguments(device.path(), 1));
  EXPECT_EQ(monitor.wait(kRunTimeout), 1);
  // The driver's own words are for --debug: the monitor says it better.
  EXPECT_THAT(monitor.err(), Not(HasSubstr("SPCBALL:")));
  // The port opened, so what is left to check is the device and its rate.
  EXPECT_THAT(monitor.err(), HasSubstr("did not come up: it did not answer at 9600 bit/s. Check "
                                       "that it is plugged in and switched on"));
  EXPECT_THAT(monitor.err(), HasSubstr("the driver brings Spaceballs up only at 9600 bit/s"));
  EXPECT_THAT(monitor.err(), HasSubstr(" detect " + device.path() + "` tells at which rate"));
  EXPECT_EQ(monitor.out(), "");
}

TEST(MonitorEndToEnd, WithWaitKeepsTryingADeviceThatIsNotThereYet) {
  TemporaryFolder files("spcball-e2e");
  const std::string link = files.write("placeholder", "") + "-spaceball";
  Process monitor(
      {kBinary, "monitor", "--wait", "--device", link, "--format", "json", "--count", "3"});
  ASSERT_TRUE(monitor.waitFor(
      [&] {
        return monitor.err().find("waiting for the Spaceball on " + link) != std::string::npos;
      },
      std::chrono::seconds(10)))
      << monitor.err();
  Simulation device({});
  std::filesystem::create_symlink(device.path(), link);
  ASSERT_EQ(monitor.wait(kRunTimeout), 0) << monitor.err();
  EXPECT_EQ(parseEvents(monitor.outLines()).size(), 3u);
}

TEST(MonitorEndToEnd, WithoutADeviceRunsTheBuiltInSimulatedOne) {
  Process monitor({kBinary, "monitor", "--format", "json", "--count", "5"});
  ASSERT_EQ(monitor.wait(kRunTimeout), 0) << monitor.err();
  EXPECT_EQ(parseEvents(monitor.outLines()).size(), 5u);
  EXPECT_THAT(monitor.err(), HasSubstr("built-in simulated Spaceball"));
}

// A service sees neither the user's temporary folder nor a terminal of the tty group: with
// --link the device is at a path of the user's choosing, on a terminal of the serial ports'
// group, and the path goes when the simulator does.
TEST(SimulateEndToEnd, WithLinkTheDeviceIsWhereAServiceCanOpenIt) {
  TemporaryFolder files("spcball-e2e");
  const std::string link = files.path("spaceball");
  const group* dialout = getgrnam("dialout");
  ASSERT_NE(dialout, nullptr) << "the test needs the group dialout";
  const gid_t serialGroup = dialout->gr_gid;
  // The group may be given by root or by a member of it.
  std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(
      std::max(0, getgroups(static_cast<int>(groups.size()), groups.data()))));
  const bool mayGiveTheGroup = geteuid() == 0 || getegid() == serialGroup ||
                               std::find(groups.begin(), groups.end(), serialGroup) != groups.end();

  Process simulate({kBinary, "simulate", "--link", link});
  if (!mayGiveTheGroup) {
    EXPECT_EQ(simulate.wait(std::chrono::seconds(10)), 1);
    EXPECT_THAT(simulate.err(), HasSubstr("cannot give the terminal to the group dialout"));
    return;
  }
  ASSERT_TRUE(simulate.waitFor([&] { return !simulate.outLines().empty(); }, kRunTimeout))
      << simulate.err();
  EXPECT_EQ(simulate.outLines(), std::vector<std::string>{link});
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_THAT(std::filesystem::read_symlink(link).string(), ::testing::StartsWith("/dev/pts/"));
  struct stat terminal {};
  ASSERT_EQ(stat(link.c_str(), &terminal), 0);
  EXPECT_TRUE(S_ISCHR(terminal.st_mode));
  EXPECT_EQ(terminal.st_gid, serialGroup);
  EXPECT_EQ(terminal.st_mode & 07777, 0660u);
  simulate.signal(SIGTERM);
  EXPECT_EQ(simulate.wait(kRunTimeout), 0) << simulate.err();
  EXPECT_FALSE(std::filesystem::is_symlink(link));

  // What is there and is no link (a real port, say) stays.
  const std::string port = files.write("ttyS9", "");
  Process refused({kBinary, "simulate", "--link", port});
  EXPECT_EQ(refused.wait(std::chrono::seconds(10)), 1);
  EXPECT_THAT(refused.err(), HasSubstr(port + " is there already and is no link"));
  EXPECT_TRUE(std::filesystem::is_regular_file(port));
}

// The last line names the cause once, and what to do; the host's and the driver's lines that
// say the same in other words are for --debug.
TEST(MonitorCommandLine, UsageAndDeviceErrorsSayWhatIsWrong) {
  TemporaryFolder files("spcball-e2e");
  const std::string badConfig = files.write("bad.toml", "TransEnable = \"sometimes\"\n");
  const std::string folder = files.path();
  const std::string log = files.path("monitor.log");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string lastLine;
    std::vector<std::string> neverSays = {};
    std::vector<std::string> alsoSays = {};
    std::string logSays = {};
  };
  const std::vector<std::string> lowLevel{"host: ", "SPCBALL: "};
  const std::vector<Case> cases{
      {{"monitor", "--option", "Foo=on"}, 2, "unknown option \"Foo\""},
      {{"monitor", "--option", "TransEnable=maybe"}, 2, "not \"maybe\""},
      {{"monitor", "--config", "/nonexistent/spcball.toml"},
       2,
       "cannot read configuration file /nonexistent/spcball.toml: No such file or directory"},
      {{"monitor", "--config", badConfig}, 2, badConfig + ":1: option TransEnable takes"},
      {{"monitor", "--rate", "38400"}, 2, "--rate"},
      {{"monitor", "--log", "/nonexistent/dir/log"},
       2,
       "cannot open log file /nonexistent/dir/log"},
      // The cause the port check found, not a list of guesses.
      {{"monitor", "--device", "/nonexistent/ttyUSB0"},
       1,
       "did not come up: cannot open /nonexistent/ttyUSB0: No such file or directory. Is the "
       "device plugged in, and is the path right?",
       lowLevel},
      {{"monitor", "--device", folder},
       1,
       "spcball monitor: the Spaceball on " + folder + " did not come up: " + folder +
           " is a directory, not a serial port.",
       lowLevel},
      {{"monitor", "--device", folder, "--debug"},
       1,
       "did not come up: " + folder + " is a directory, not a serial port.",
       {},
       {"host: cannot open " + folder + ": Is a directory\n",
        "SPCBALL: Failed to Open Spaceball device \n"}},
      // With --log every message goes to the file; standard error says only where to look.
      {{"monitor", "--device", "/nonexistent/ttyUSB0", "--log", log},
       1,
       "spcball monitor: the Spaceball on /nonexistent/ttyUSB0 did not come up; see the log file " +
           log + " for why",
       {"bringing up", "No such file"},
       {},
       "spcball monitor: the Spaceball on /nonexistent/ttyUSB0 did not come up: cannot open "
       "/nonexistent/ttyUSB0: No such file or directory."},
      {{"monitor", "--device", ""}, 2, "or give --simulator for the built-in simulated Spaceball"},
      {{"monitor", "--device", "--count", "3"}, 2, "--device: no value given; give PATH"},
      {{"simulate", "--script", "/nonexistent/script"}, 2, "/nonexistent/script"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.arguments));
    std::vector<std::string> arguments = each.arguments;
    arguments.insert(arguments.begin(), kBinary);
    Process tool(arguments);
    EXPECT_EQ(tool.wait(std::chrono::seconds(10)), each.status);
    const std::string& err = tool.err();
    ASSERT_TRUE(err.ends_with('\n')) << err;
    const std::size_t lastLineStart = err.rfind('\n', err.size() - 2);
    EXPECT_THAT(err.substr(lastLineStart == std::string::npos ? 0 : lastLineStart + 1),
                HasSubstr(each.lastLine))
        << err;
    for (const std::string& words : each.neverSays) {
      EXPECT_THAT(err, Not(HasSubstr(words)));
    }
    if (!each.logSays.empty()) {
      std::ifstream file(log);
      const std::string logged{std::istreambuf_iterator<char>(file), {}};
      EXPECT_THAT(logged, HasSubstr("spcball monitor: bringing up the Spaceball on"));
      EXPECT_THAT(logged, HasSubstr(each.logSays));
    }
    for (const std::string& words : each.alsoSays) {
      EXPECT_THAT(err, HasSubstr(words));
    }
    EXPECT_EQ(tool.out(), "");
  }
}

}  // namespace
}  // namespace spcball::tools
