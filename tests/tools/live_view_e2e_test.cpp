// End-to-end: the live view in a real terminal (tmux) against `spcball simulate`, through a
// whole life of the device: brought up (about 5.5 s), up, unplugged, waiting to try again, and
// back. What the screen says must be true at each step.

#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temporary_folder.h"
#include "tests/tools/device_link.h"
#include "tests/tools/process.h"
#include "tests/tools/tmux_session.h"

namespace spcball::tools {
namespace {

using spcball::testing::TemporaryFolder;
using testing::DeviceLink;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Process;
using testing::shellQuoted;
using testing::TmuxSession;

const std::string kBinary = SPCBALL_BINARY;
constexpr std::chrono::seconds kStepTimeout{30};

// The same packets over and over: the axes at values the driver passes unchanged, and buttons
// 1, 3 and 12 held (bits 0, 2 and 11).
constexpr const char* kScript =
    "motion 1000 -2000 300 400 -500 600\n"
    "buttons 0x805\n"
    "pause 100\n";

// The value a gauge row shows at its end ("x -10000 [  |##  ] +10000   1000"), e.g. "1000" or
// "--"; empty when the row is missing.
std::string gaugeValue(const std::string& screen, char axis) {
  std::istringstream rows(screen);
  for (std::string line; std::getline(rows, line);) {
    const std::size_t range = line.rfind("] +");
    if (line.starts_with(std::string(" ") + axis + " ") && range != std::string::npos) {
      std::istringstream rest(line.substr(range + 3));
      std::string bound;
      std::string value;
      rest >> bound >> value;
      return value;
    }
  }
  return "";
}

// The seconds and the attempt of "trying again in 1.6 s (attempt 3)", if the screen says it.
std::optional<std::pair<double, int>> countdown(const std::string& screen) {
  const std::string lead = "trying again in ";
  const std::size_t start = screen.find(lead);
  const std::size_t attempt = screen.find(" s (attempt ", start);
  if (start == std::string::npos || attempt == std::string::npos) {
    return std::nullopt;
  }
  return std::pair{std::strtod(screen.c_str() + start + lead.size(), nullptr),
                   std::atoi(screen.c_str() + attempt + 12)};
}

bool showsValues(const std::string& screen) {
  return gaugeValue(screen, 'x') == "1000" && gaugeValue(screen, 'y') == "-2000" &&
         gaugeValue(screen, 'z') == "300" && gaugeValue(screen, 'a') == "400" &&
         gaugeValue(screen, 'b') == "-500" && gaugeValue(screen, 'c') == "600" &&
         screen.find("[ 1]  2 [ 3]  4 ") != std::string::npos &&
         screen.find(" 11 [12]") != std::string::npos;
}

bool showsNoValues(const std::string& screen) {
  for (char axis : {'x', 'y', 'z', 'a', 'b', 'c'}) {
    if (gaugeValue(screen, axis) != "--") {
      return false;
    }
  }
  return screen.find("buttons  unknown") != std::string::npos;
}

TEST(LiveViewEndToEnd, TellsTheTruthWhileTheDeviceIsUpLostAndBack) {
  TemporaryFolder files("spcball-live");
  const std::string script = files.write("script.txt", kScript);
  // The test plugs the device in and pulls it out itself, each once the screen has shown what
  // it must: plugged in until its values are shown, out until a wait between attempts has been
  // seen counting down.
  DeviceLink link;
  const auto plugIn = [&] {
    return link.plugInSimulated({kBinary, "simulate", "--script", script}, kStepTimeout);
  };
  const auto pullOut = [&](Process& simulator) { link.pullOut(simulator, kStepTimeout); };
  auto device = plugIn();
  TmuxSession terminal(shellQuoted(kBinary) + " monitor --device " + shellQuoted(link.path()), 120,
                       40);
  std::string screen;

  ASSERT_TRUE(terminal.waitFor(showsValues, kStepTimeout, &screen)) << screen;
  EXPECT_THAT(screen, HasSubstr("state: up"));
  EXPECT_THAT(screen, Not(HasSubstr("[ 2]")));

  pullOut(*device);
  ASSERT_TRUE(terminal.waitForText("device lost", kStepTimeout, &screen)) << screen;
  EXPECT_TRUE(showsNoValues(screen)) << screen;

  // The wait before an attempt counts down: two readings for one attempt, the later smaller.
  std::map<int, double> firstReading;
  ASSERT_TRUE(terminal.waitFor(
      [&](const std::string& now) {
        const auto reading = countdown(now);
        if (!reading) {
          return false;
        }
        const auto [left, attempt] = *reading;
        EXPECT_TRUE(showsNoValues(now)) << now;
        const auto [first, inserted] = firstReading.emplace(attempt, left);
        return !inserted && left < first->second - 0.2;
      },
      kStepTimeout, &screen))
      << screen;
  // Why it is not back, in the monitor's words.
  ASSERT_TRUE(
      terminal.waitForText("not back yet: cannot open " + link.path(), kStepTimeout, &screen))
      << screen;
  EXPECT_THAT(screen, Not(HasSubstr("host: ")));

  device = plugIn();
  ASSERT_TRUE(terminal.waitForText("state: up", kStepTimeout, &screen)) << screen;
  ASSERT_TRUE(terminal.waitFor(showsValues, kStepTimeout, &screen)) << screen;
  EXPECT_THAT(screen, Not(HasSubstr("cannot open"))) << screen;
  EXPECT_THAT(screen, Not(HasSubstr("SPCBALL:"))) << screen;

  terminal.sendKeys("q");
  EXPECT_EQ(terminal.waitForExit(kStepTimeout), 0) << terminal.screen();
  // What the loss made the host and the driver say was dealt with when the device came back:
  // the screen left behind does not repeat it.
  screen = terminal.screen();
  EXPECT_THAT(screen, Not(HasSubstr("cannot open"))) << screen;
  EXPECT_THAT(screen, Not(HasSubstr("SPCBALL: Failed"))) << screen;
  pullOut(*device);
}

// A device waited for is shown waiting, with why it is not up; once it is up, that is over and
// leaves the screen.
TEST(LiveViewEndToEnd, AWaitedForDeviceIsShownWaitingAndItsTroubleGoesOnceItIsUp) {
  TemporaryFolder files("spcball-live");
  const std::string script = files.write("script.txt", kScript);
  DeviceLink link;
  TmuxSession terminal(
      shellQuoted(kBinary) + " monitor --wait --device " + shellQuoted(link.path()), 120, 40);
  std::string screen;
  ASSERT_TRUE(terminal.waitForText("not up: cannot open " + link.path(), kStepTimeout, &screen))
      << screen;
  EXPECT_THAT(screen, HasSubstr("state: waiting"));
  EXPECT_THAT(screen, Not(HasSubstr("reconnecting")));
  EXPECT_THAT(screen, Not(HasSubstr("host: ")));

  auto device = link.plugInSimulated({kBinary, "simulate", "--script", script}, kStepTimeout);
  ASSERT_TRUE(terminal.waitFor(showsValues, kStepTimeout, &screen)) << screen;
  EXPECT_THAT(screen, HasSubstr("state: up"));
  EXPECT_THAT(screen, Not(HasSubstr("not up"))) << screen;
  EXPECT_THAT(screen, Not(HasSubstr("cannot open"))) << screen;
  terminal.sendKeys("q");
  EXPECT_EQ(terminal.waitForExit(kStepTimeout), 0) << terminal.screen();
  link.pullOut(*device, kStepTimeout);
}

// At the least width the title keeps the rate and the end of the path, where serial ports'
// names differ, and marks what it left out.
TEST(LiveViewEndToEnd, TitleAtTheLeastWidthKeepsTheRateAndThePathsEnd) {
  TmuxSession terminal(shellQuoted(kBinary) + " monitor", 60, 13);
  std::string screen;
  ASSERT_TRUE(terminal.waitForText("9600 bit/s", kStepTimeout, &screen)) << screen;
  const std::string title = screen.substr(0, screen.find('\n'));
  EXPECT_THAT(title, HasSubstr(" ...")) << title;
  EXPECT_THAT(title, HasSubstr("/spaceball  9600 bit/s")) << title;
  EXPECT_THAT(title, HasSubstr("q: quit")) << title;
  terminal.sendKeys("q");
  EXPECT_EQ(terminal.waitForExit(kStepTimeout), 0) << terminal.screen();
}

}  // namespace
}  // namespace spcball::tools
