// End-to-end: what a person meets at the terminal, none of it waiting for a device to come up.
// The real `spcball` binary: its messages for bad values, how fast it ends when stopped during
// bring-up, and the live view in a real terminal (tmux) while the device is brought up, below
// the size it needs, and on terminals that cannot show it.

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temporary_folder.h"
#include "tests/tools/process.h"
#include "tests/tools/tmux_session.h"

namespace spcball::tools {
namespace {

using spcball::testing::TemporaryFolder;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Process;
using testing::shellQuoted;
using testing::TmuxSession;

const std::string kBinary = SPCBALL_BINARY;

constexpr std::chrono::seconds kScreenTimeout{15};

TEST(CommandLineEndToEnd, EachBadValueGetsOneLineThatSaysWhatIsAccepted) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string line;
  };
  const std::vector<Case> cases{
      {{"monitor", "--count", "1.5"},
       2,
       "spcball monitor: --count: \"1.5\" is not a count of events; give a whole number, 1 or "
       "more"},
      {{"serve", "--sokcet", "/tmp/s"},
       2,
       "spcball serve: unknown option \"--sokcet\"; did you mean --socket?"},
      {{"monitr", "--count", "3"},
       2,
       "spcball: unknown command \"monitr\"; did you mean monitor? (known: detect, monitor, "
       "serve, simulate, tune, desktop)"},
      {{"simulate", "--unplug-every", "5 s"},
       2,
       "spcball simulate: --unplug-every: \"5 s\" is not a time between unplugs; give a time such "
       "as 500ms, 5s or 2min (a bare number counts milliseconds), from 0 to 24h"},
      {{"simulate", "--seed", "-1"},
       2,
       "spcball simulate: --seed: \"-1\" is not a seed; give a whole number from 0 to 4294967295"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.arguments));
    std::vector<std::string> arguments = each.arguments;
    arguments.insert(arguments.begin(), kBinary);
    Process tool(arguments);
    EXPECT_EQ(tool.wait(std::chrono::seconds(10)), each.status);
    EXPECT_EQ(tool.err(), each.line + "\n");
    EXPECT_EQ(tool.out(), "");
  }
}

// SIGINT or SIGTERM 1 s into the bring-up, in the middle of the 3 s pause before the driver is
// configured: the program ends with its usual status, the driver sends the device no reset (its
// debug messages stop where its configuration starts), and nothing is said about the device
// coming up. How soon it ends is the host's to keep: its tests see the pause cut short.
TEST(StopEndToEnd, AStopDuringBringUpEndsTheProgramBeforeTheDeviceIsReset) {
  TemporaryFolder files("spcball-terminal");
  struct Case {
    std::vector<std::string> arguments;
    int signal;
  };
  const std::vector<Case> cases{
      {{"monitor", "--format", "text", "--debug"}, SIGINT},
      {{"monitor", "--format", "json", "--debug"}, SIGTERM},
      {{"serve", "--socket", files.path("first.sock"), "--debug"}, SIGINT},
      {{"serve", "--socket", files.path("second.sock"), "--debug"}, SIGTERM},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.arguments) + " " + strsignal(each.signal));
    std::vector<std::string> arguments = each.arguments;
    arguments.insert(arguments.begin(), kBinary);
    Process tool(arguments);
    ASSERT_TRUE(tool.waitFor(
        [&] { return tool.err().find("bringing up the Spaceball") != std::string::npos; },
        std::chrono::seconds(10)))
        << tool.err();
    // Not a wait for anything: the stop is meant to come this far into the bring-up.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    tool.signal(each.signal);
    EXPECT_EQ(tool.wait(std::chrono::seconds(10)), 0) << tool.err();
    EXPECT_THAT(tool.err(), Not(HasSubstr("SPCBALL: RESET")));
    EXPECT_THAT(tool.err(), Not(HasSubstr("device up")));
    EXPECT_THAT(tool.err(), Not(HasSubstr("not responding")));
    EXPECT_THAT(tool.err(), Not(HasSubstr("did not come up")));
    EXPECT_EQ(tool.out().find('{'), std::string::npos) << "no event came";
  }
}

// The seconds of the bring-up pause the live view says have passed ("configuring the device
// [====    ]  1.2 of 3.0 s"), or -1.
double secondsPaused(const std::string& screen) {
  const std::size_t bar = screen.find("configuring the device [");
  const std::size_t end = screen.find("] ", bar);
  if (bar == std::string::npos || end == std::string::npos) {
    return -1;
  }
  return std::strtod(screen.c_str() + end + 2, nullptr);
}

// The live view while the device is brought up, at a large and at the smallest usual size:
// every gauge says its range and shows no value yet, the buttons are unknown, and q during
// the first pause ends the program with its usual status.
TEST(LiveViewEndToEnd, BringingUpShowsNoValuesYetAndQStopsAtOnce) {
  for (const auto& [width, height] : {std::pair{120, 40}, std::pair{60, 15}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    TmuxSession terminal(shellQuoted(kBinary) + " monitor", width, height);
    std::string screen;
    ASSERT_TRUE(terminal.waitFor([](const std::string& s) { return secondsPaused(s) >= 1.0; },
                                 kScreenTimeout, &screen))
        << screen;
    EXPECT_THAT(screen, HasSubstr("state: bringing up"));
    EXPECT_THAT(screen, HasSubstr("q: quit"));
    for (const char* gauge :
         {"x -10000 [", "y -10000 [", "z -10000 [", "a  -5000 [", "b  -5000 [", "c  -5000 ["}) {
      EXPECT_THAT(screen, HasSubstr(gauge));
    }
    EXPECT_THAT(screen, HasSubstr("] +10000     --\n"));
    EXPECT_THAT(screen, HasSubstr("] +5000      --\n"));
    EXPECT_THAT(screen, HasSubstr("buttons  unknown"));
    EXPECT_THAT(screen, Not(HasSubstr("enlarge")));

    terminal.sendKeys("q");
    EXPECT_EQ(terminal.waitForExit(kScreenTimeout), 0) << terminal.screen();
  }
}

TEST(LiveViewEndToEnd, BelowItsSizeAsksForALargerTerminalAndComesBackWhenGiven) {
  TmuxSession terminal(shellQuoted(kBinary) + " monitor", 50, 12);
  std::string screen;
  EXPECT_TRUE(
      terminal.waitForText("enlarge the terminal to at least 60 x 13", kScreenTimeout, &screen))
      << screen;
  EXPECT_THAT(screen, Not(HasSubstr("-10000")));
  terminal.resize(60, 13);
  EXPECT_TRUE(terminal.waitForText("x -10000 [", kScreenTimeout, &screen)) << screen;
  EXPECT_THAT(screen, Not(HasSubstr("enlarge")));
  terminal.resize(59, 40);
  EXPECT_TRUE(
      terminal.waitForText("enlarge the terminal to at least 60 x 13", kScreenTimeout, &screen))
      << screen;
  terminal.resize(120, 40);
  EXPECT_TRUE(terminal.waitForText("c  -5000 [", kScreenTimeout, &screen)) << screen;
  terminal.sendKeys("q");
  EXPECT_EQ(terminal.waitForExit(kScreenTimeout), 0) << terminal.screen();
}

// A terminal that cannot show the live view gets one line per event instead, with a notice,
// and the program still ends with its usual status.
TEST(LiveViewEndToEnd, ATerminalThatCannotShowItGetsTextLinesAndANotice) {
  struct Case {
    std::string environment;
    std::string notice;
  };
  const std::vector<Case> cases{
      {"TERM=dumb", "the terminal type \"dumb\" cannot place its cursor"},
      {"TERM=no-such-terminal", "the terminal type \"no-such-terminal\" is unknown here"},
      {"-u TERM", "TERM is not set"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.environment);
    TmuxSession terminal("env " + each.environment + " " + shellQuoted(kBinary) + " monitor", 120,
                         40);
    std::string screen;
    ASSERT_TRUE(terminal.waitForText("bringing up the Spaceball", kScreenTimeout, &screen))
        << screen;
    EXPECT_THAT(screen, HasSubstr("spcball monitor: " + each.notice +
                                  "; showing one line per event instead (as --format text)"));
    terminal.sendKeys("C-c");
    EXPECT_EQ(terminal.waitForExit(kScreenTimeout), 0) << terminal.screen();
  }
}

}  // namespace
}  // namespace spcball::tools
