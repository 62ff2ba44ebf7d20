// End-to-end: `spcball tune` in a real terminal (tmux) against the real `spcball serve` on the
// simulated device (about 5.5 s to bring up), with an application's libspnav client beside it:
// what a key changes reaches that profile's clients at once and no others, quitting without
// saving leaves the file as it was, and saving rewrites only the changed lines, which the
// server then reads.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/serve/spnav_client.h"
#include "tests/support/temporary_folder.h"
#include "tests/tools/process.h"
#include "tests/tools/tmux_session.h"

// Last: through Xlib it defines macros (None, Bool) that would break the headers above.
#include <spnav.h>

namespace spcball::tools {
namespace {

using spcball::testing::TemporaryFolder;
using spnav::testing::SpnavClient;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Process;
using testing::shellQuoted;
using testing::TmuxSession;
using Strings = std::vector<std::string>;
using std::chrono::seconds;

const std::string kBinary = SPCBALL_BINARY;
const std::string kReader = SPNAV_READER;
constexpr seconds kStepTimeout{30};

// x alternates between 1000 and 2000; a press and release of button 11 ends each play, which
// spnav_reader waits for.
constexpr const char* kScript =
    "motion 1000 0 0 0 0 0\npause 30\nmotion 2000 0 0 0 0 0\npause 30\n"
    "buttons 0x800\npause 30\nbuttons 0\npause 30\n";

// With CRLF line ends, comments, odd spacing and an inline table. FreeCAD's clients get half
// the device's own values.
constexpr const char* kConfig =
    "# Tuned by hand.\r\n"
    "[serve]\r\n"
    "full_scale = \"raw\"   # the device's own values\r\n"
    "\r\n"
    "[serve.profile.FreeCAD]\r\n"
    "sensitivity=0.5\r\n"
    "y = { invert = false }  # keep\r\n";

std::string contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// x goes between 1000 and 2000 while a and c stay; an application's "FreeCAD" profile with a
// and c mapped to other rotations.
constexpr const char* kRotatingScript =
    "motion 1000 0 0 414 0 -200\npause 30\nmotion 2000 0 0 414 0 -200\npause 30\n";
constexpr const char* kMappedConfig =
    "[serve]\nfull_scale = \"raw\"\n\n[serve.profile.FreeCAD]\na = { map = \"rz\" }\n"
    "c = { map = \"rx\" }\n";

// FreeCAD's own button 2 beside the buttons of [serve.buttons]; 2 is held most of each play and
// 4, which turns the dominant axis, pressed once.
constexpr const char* kButtonsConfig =
    "[serve.buttons]\n2 = \"ctrl+y\"\n4 = \"dominant-axis-toggle\"\n\n"
    "[serve.profile.FreeCAD.buttons]\n2 = \"ctrl+z\"\n";
constexpr const char* kPressingScript =
    "motion 1000 0 0 0 0 0\nbuttons 0x002\npause 1500\nbuttons 0x008\npause 300\nbuttons 0\n"
    "pause 500\n";

constexpr uid_t kNobody = 65534;

// `command` (a shell command line) run as nobody.
std::string asNobody(const std::string& command) {
  return "/usr/bin/setpriv --reuid=" + std::to_string(kNobody) +
         " --regid=" + std::to_string(kNobody) + " --clear-groups " + command;
}

class TuneEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { startServe({}); }

  void TearDown() override { stopServe(); }

  // `spcball serve` run through `runAs` (empty: as this test's user), with `options` after the
  // rest.
  void startServe(const Strings& runAs, const std::string& config = kConfig,
                  const std::string& script = kScript, const Strings& options = {}) {
    config_ = files_.write("config.toml", config);
    Strings arguments = runAs;
    arguments.insert(arguments.end(),
                     {kBinary, "serve", "--script", files_.write("script.txt", script), "--config",
                      config_, "--socket", socket_});
    arguments.insert(arguments.end(), options.begin(), options.end());
    serve_ = std::make_unique<Process>(arguments);
    ASSERT_TRUE(serve_->waitFor([&] { return !serve_->outLines().empty(); }, seconds(10)))
        << serve_->err();
  }

  void stopServe() {
    if (serve_) {
      serve_->signal(SIGINT);
      EXPECT_EQ(serve_->wait(seconds(10)), 0) << serve_->err();
      serve_.reset();
    }
  }

  // The next motion record whose x is one of `values`, skipping others (records in flight when
  // a change came); empty when none comes in time.
  static std::string nextMotion(SpnavClient& client, const Strings& values) {
    const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& event : client.receive(1, false, kStepTimeout)) {
        for (const std::string& x : values) {
          if (event == "motion " + x + " 0 0 0 0 0") {
            return event;
          }
        }
      }
    }
    return "";
  }

  // A libspnav application started now, with `options` (--name NAME): the x values of the
  // motion it gets, which are never empty.
  Strings clientsValues(const Strings& options) {
    std::vector<std::string> arguments{kReader, "--records", "4"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    ::setenv("SPNAV_SOCKET", socket_.c_str(), 1);
    Process reader(arguments);
    ::unsetenv("SPNAV_SOCKET");
    EXPECT_EQ(reader.wait(kStepTimeout), 0) << reader.err();
    Strings values;
    for (const std::string& line : reader.outLines()) {
      if (line.starts_with("motion ")) {
        values.push_back(line.substr(7, line.find(' ', 7) - 7));
      }
    }
    EXPECT_FALSE(values.empty()) << reader.err();
    return values;
  }

  bool serveSays(const std::string& text) {
    return serve_->waitFor([&] { return serve_->err().find(text) != std::string::npos; },
                           kStepTimeout);
  }

  std::string tune(const std::string& options) const {
    return shellQuoted(kBinary) + " tune --socket " + shellQuoted(socket_) + " " + options;
  }

  TemporaryFolder files_{"spcball-tune"};
  std::string socket_ = files_.path("spnav.sock");
  std::string config_;
  std::unique_ptr<Process> serve_;
};

TEST_F(TuneEndToEnd, AKeyChangesWhatThatProfilesClientsGetAtOnceAndQuittingLeavesTheFile) {
  TmuxSession terminal(tune("--profile freecad"), 120, 40);
  std::string screen;
  // The cursor starts on x's sensitivity; the profile is named as the file spells it.
  ASSERT_TRUE(terminal.waitForText("[1.0]", kStepTimeout, &screen)) << screen;
  EXPECT_THAT(screen, HasSubstr("profile FreeCAD"));
  EXPECT_THAT(screen, HasSubstr("sensitivity  0.5"));
  // Narrower, the gauges give way to the numbers; smaller still, the view asks for room.
  terminal.resize(60, 15);
  ASSERT_TRUE(terminal.waitFor(
      [](const std::string& now) {
        return now.find(" device    clients get   sensitivity dead_zone invert map") !=
                   std::string::npos &&
               now.find("[1.0]") != std::string::npos && now.find('#') == std::string::npos;
      },
      kStepTimeout, &screen))
      << screen;
  terminal.resize(59, 15);
  ASSERT_TRUE(
      terminal.waitForText("enlarge the terminal to at least 60 x 15", kStepTimeout, &screen))
      << screen;
  terminal.resize(120, 40);
  ASSERT_TRUE(terminal.waitForText("[1.0]", kStepTimeout, &screen)) << screen;
  {
    ::setenv("SPNAV_SOCKET", socket_.c_str(), 1);
    SpnavClient freecad(socket_);
    ASSERT_TRUE(freecad.opened()) << serve_->err();
    ASSERT_EQ(spnav_client_name("FreeCAD"), 0);
    EXPECT_NE(nextMotion(freecad, {"500", "1000"}), "") << serve_->err();
    terminal.sendKeys("+");
    // 1000 x 0.5 x 1.1 or 2000 x 0.5 x 1.1, at once.
    EXPECT_NE(nextMotion(freecad, {"550", "1100"}), "") << serve_->err();
    ::unsetenv("SPNAV_SOCKET");
  }
  ASSERT_TRUE(terminal.waitForText("[1.1]*", kStepTimeout, &screen)) << screen;
  EXPECT_THAT(screen, HasSubstr("(changed, not saved)"));
  // The view shows what the profile's clients get beside the device's values.
  ASSERT_TRUE(terminal.waitFor(
      [](const std::string& now) {
        return now.find("+1100") != std::string::npos && now.find("+2000") != std::string::npos;
      },
      kStepTimeout, &screen))
      << screen;
  // Nothing changes for the clients of the [serve] shaping.
  EXPECT_THAT(clientsValues({}), ::testing::Each(::testing::AnyOf("1000", "2000")));
  EXPECT_THAT(clientsValues({"--name", "FreeCAD"}),
              ::testing::Each(::testing::AnyOf("550", "1100")));

  terminal.sendKeys("q");
  ASSERT_TRUE(terminal.waitForText("Not saved. s: save and quit, d: discard and quit", kStepTimeout,
                                   &screen))
      << screen;
  terminal.sendKeys("d");
  EXPECT_EQ(terminal.waitForExit(kStepTimeout), 0) << terminal.screen();
  EXPECT_EQ(contents(config_), kConfig);
  // Discarded: the profile's clients get what they got before.
  EXPECT_THAT(clientsValues({"--name", "FreeCAD"}),
              ::testing::Each(::testing::AnyOf("500", "1000")));
  EXPECT_TRUE(serveSays(": changes the shaping of profile FreeCAD live")) << serve_->err();
  EXPECT_THAT(serve_->err(), Not(HasSubstr("saved the shaping")));
}

TEST_F(TuneEndToEnd, SavingRewritesOnlyTheChangedLinesAndTheServerReadsThem) {
  ::setenv("SPNAV_SOCKET", socket_.c_str(), 1);
  SpnavClient freecad(socket_);
  ASSERT_TRUE(freecad.opened()) << serve_->err();
  ASSERT_EQ(spnav_client_name("FreeCAD"), 0);

  TmuxSession terminal(tune("--profile FreeCAD"), 120, 40);
  std::string screen;
  ASSERT_TRUE(terminal.waitForText("[1.0]", kStepTimeout, &screen)) << screen;
  // x's sensitivity two steps up; y inverted; the profile's own sensitivity typed.
  terminal.sendKeys("+");
  ASSERT_TRUE(terminal.waitForText("[1.1]*", kStepTimeout, &screen)) << screen;
  terminal.sendKeys("+");
  ASSERT_TRUE(terminal.waitForText("[1.2]*", kStepTimeout, &screen)) << screen;
  for (const char* key : {"Down", "Right", "Right", "Space"}) {
    terminal.sendKeys(key);
  }
  ASSERT_TRUE(terminal.waitForText("[yes]*", kStepTimeout, &screen)) << screen;
  for (const char* key : {"Up", "Up", "Left", "Enter"}) {
    terminal.sendKeys(key);
  }
  ASSERT_TRUE(terminal.waitForText("sensitivity (now 0.5): ", kStepTimeout, &screen)) << screen;
  terminal.sendKeys("0.25");
  terminal.sendKeys("Enter");
  ASSERT_TRUE(terminal.waitForText("[0.25]*", kStepTimeout, &screen)) << screen;

  // Someone else changes the file meanwhile: saving asks first, then keeps their line too.
  std::ofstream(config_, std::ios::app | std::ios::binary) << "# theirs\r\n";
  terminal.sendKeys("s");
  ASSERT_TRUE(terminal.waitForText("The file changed since tune started", kStepTimeout, &screen))
      << screen;
  terminal.sendKeys("o");
  ASSERT_TRUE(terminal.waitForText("the server reads it again", kStepTimeout, &screen)) << screen;
  const std::string saved =
      "# Tuned by hand.\r\n"
      "[serve]\r\n"
      "full_scale = \"raw\"   # the device's own values\r\n"
      "\r\n"
      "[serve.profile.FreeCAD]\r\n"
      "sensitivity=0.25\r\n"
      "y = { invert = true }  # keep\r\n"
      "# theirs\r\n"
      "\r\n"
      "[serve.profile.FreeCAD.x]\r\n"
      "sensitivity = 1.2\r\n";
  EXPECT_EQ(contents(config_), saved);
  EXPECT_TRUE(serveSays("saved the shaping of profile FreeCAD; reading the configuration again"))
      << serve_->err();
  EXPECT_TRUE(serveSays("configuration read again")) << serve_->err();
  // 1000 x 0.25 x 1.2, 2000 x 0.25 x 1.2.
  EXPECT_NE(nextMotion(freecad, {"300", "600"}), "") << serve_->err();

  // Read back by --check-config, the file gives what the same settings written by hand give.
  const std::string byHand = files_.write(
      "by-hand.toml",
      "[serve]\nfull_scale = \"raw\"\n[serve.profile.FreeCAD]\nsensitivity = 0.25\n"
      "[serve.profile.FreeCAD.x]\nsensitivity = 1.2\n[serve.profile.FreeCAD.y]\ninvert = true\n");
  const auto report = [](const std::string& path) {
    Process check({kBinary, "serve", "--config", path, "--check-config"});
    EXPECT_EQ(check.wait(kStepTimeout), 0) << check.err();
    return check.out().substr(check.out().find('\n'));
  };
  EXPECT_EQ(report(config_), report(byHand));

  terminal.sendKeys("q");
  EXPECT_EQ(terminal.waitForExit(kStepTimeout), 0) << terminal.screen();
  ::unsetenv("SPNAV_SOCKET");
}

// The server runs as nobody, which could have named any file of root's.
class TuneOfAnotherUsersServerEndToEnd : public TuneEndToEnd {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root, to run the server as another user";
    }
    const std::string run = files_.path("run");
    ASSERT_EQ(::chmod(files_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    ASSERT_EQ(::chown(run.c_str(), kNobody, kNobody), 0);
    socket_ = run + "/spnav.sock";
    startServe({"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                "--regid=" + std::to_string(kNobody), "--clear-groups"});
  }
};

TEST_F(TuneOfAnotherUsersServerEndToEnd, SavingIntoTheFileItNamesAsksFirst) {
  // Wide enough for the question on one line, wherever the temporary folder is.
  TmuxSession terminal(tune(""), 240, 40);
  std::string screen;
  ASSERT_TRUE(terminal.waitForText(
      "the server runs as nobody (uid 65534) and names this file: s asks before saving into it",
      kStepTimeout, &screen))
      << screen;
  terminal.sendKeys("+");
  ASSERT_TRUE(terminal.waitForText("[1.1]*", kStepTimeout, &screen)) << screen;
  const std::string question = "The server, run by nobody (uid 65534), names " + config_ +
                               ". y: save into it, Esc: do not save";
  terminal.sendKeys("s");
  ASSERT_TRUE(terminal.waitForText(question, kStepTimeout, &screen)) << screen;
  terminal.sendKeys("Escape");
  ASSERT_TRUE(terminal.waitForText("not saved", kStepTimeout, &screen)) << screen;
  EXPECT_EQ(contents(config_), kConfig);
  // Save and quit: the same question first, and the view ends once the file is saved.
  terminal.sendKeys("q");
  ASSERT_TRUE(terminal.waitForText("Not saved. s: save and quit", kStepTimeout, &screen)) << screen;
  terminal.sendKeys("s");
  ASSERT_TRUE(terminal.waitForText(question, kStepTimeout, &screen)) << screen;
  terminal.sendKeys("y");
  EXPECT_EQ(terminal.waitForExit(kStepTimeout), 0) << terminal.screen();
  EXPECT_THAT(contents(config_), HasSubstr("[serve.x]\r\nsensitivity = 1.1\r\n"));
  EXPECT_TRUE(serveSays("configuration read again")) << serve_->err();
}

TEST_F(TuneEndToEnd, ASecondCtrlCWhileItAsksQuitsAndDiscards) {
  TmuxSession terminal(tune("--profile FreeCAD"), 120, 40);
  std::string screen;
  ASSERT_TRUE(terminal.waitForText("[1.0]", kStepTimeout, &screen)) << screen;
  terminal.sendKeys("+");
  ASSERT_TRUE(terminal.waitForText("[1.1]*", kStepTimeout, &screen)) << screen;
  terminal.sendKeys("C-c");
  ASSERT_TRUE(terminal.waitForText("Not saved. s: save and quit, d: discard and quit", kStepTimeout,
                                   &screen))
      << screen;
  terminal.sendKeys("C-c");
  EXPECT_EQ(terminal.waitForExit(kStepTimeout), 0) << terminal.screen();
  EXPECT_EQ(contents(config_), kConfig);
  EXPECT_THAT(clientsValues({"--name", "FreeCAD"}),
              ::testing::Each(::testing::AnyOf("500", "1000")));
}

// Whether one of the screen's rows is `row`, but for blanks at its end.
bool hasRow(const std::string& screen, const std::string& row) {
  std::istringstream rows(screen);
  for (std::string each; std::getline(rows, each);) {
    if (each.substr(0, each.find_last_not_of(' ') + 1) == row) {
      return true;
    }
  }
  return false;
}

// Each case starts a server of its own; the view shows `line`, a whole row of the screen.
class TuneViewEndToEnd : public TuneEndToEnd {
 protected:
  void SetUp() override {}
};

struct ViewCase {
  const char* what;
  const char* config;
  const char* script;
  const char* options;
  bool tuneAsNobody;
  int width;
  std::string line;
  const char* keys = "";  // sent once the view is up
};

TEST_F(TuneViewEndToEnd, ShowsWhatTheSettingsGiveAndTheCommandAsRun) {
  // For nobody's tune to reach the server and read the file.
  ASSERT_EQ(::chmod(files_.path().c_str(), 0755), 0);
  const std::vector<ViewCase> cases{
      {"a title too long for its row ends in a mark of the cut", kConfig, kScript, "", false, 60,
       " spcball tune  [serve]: clients without~ ?: help  q: quit"},
      {"a dead zone given nowhere is 0, as for the axes", kConfig, kScript, "", false, 60,
       " full_scale  raw      sensitivity  1.0      dead_zone  0"},
      {"a mapped axis's row shows the output axis it becomes", kMappedConfig, kRotatingScript,
       "--profile FreeCAD", false, 60, " a   +414  rz     +414   1.0         0         no     rz"},
      {"the other mapped axis, inverted as c is for clients", kMappedConfig, kRotatingScript,
       "--profile FreeCAD", false, 60, " c   -200  rx     +200   1.0         0         no     rx"},
      {"who may not change the settings is told the command as run, with sudo", kConfig, kScript,
       "--profile FreeCAD", true, 250,
       " only root or the service's user may change its settings: run `sudo " + kBinary +
           " tune --profile FreeCAD --socket " + socket_ + "`"},
      {"a held button is marked, with the profile's own action for it", kButtonsConfig,
       kPressingScript, "--profile FreeCAD", false, 60,
       "  2 down ctrl+z                8      application", "b"},
      {"a button the profile leaves out does what [serve.buttons] says", kButtonsConfig,
       kPressingScript, "--profile FreeCAD", false, 60,
       "  4      dominant-axis-toggle 10      application", "b"},
      {"the server's switches, as a button turns them", kButtonsConfig, kPressingScript, "", false,
       60, " translations on  rotations on  dominant axis on", "b"},
  };
  for (const ViewCase& each : cases) {
    SCOPED_TRACE(each.what);
    if (each.tuneAsNobody && ::geteuid() != 0) {
      continue;  // it takes root to run tune as another user
    }
    startServe({}, each.config, each.script, {"--socket-mode", "0666"});
    const std::string command = tune(each.options);
    TmuxSession terminal(each.tuneAsNobody ? asNobody(command) : command, each.width, 15);
    std::string screen;
    ASSERT_TRUE(terminal.waitForText("[1.0]", kStepTimeout, &screen)) << screen;
    if (each.tuneAsNobody) {
      terminal.sendKeys("+");
    }
    if (*each.keys != '\0') {
      terminal.sendKeys(each.keys);
    }
    EXPECT_TRUE(terminal.waitFor([&](const std::string& now) { return hasRow(now, each.line); },
                                 kStepTimeout, &screen))
        << screen;
    terminal.sendKeys("q");
    EXPECT_EQ(terminal.waitForExit(kStepTimeout), 0) << terminal.screen();
    stopServe();
  }
}

TEST(TuneCommandLine, RefusesWhatCannotWorkAndSaysWhatToDo) {
  TemporaryFolder files("spcball-tune");
  const std::string socket = files.path("spnav.sock");
  const std::vector<std::tuple<Strings, int, std::string>> cases{
      {{"--socket", socket},
       1,
       "spcball tune: no server answers on " + socket +
           " (No such file or directory): start the service (`sudo systemctl start spcball`) or "
           "run `" +
           kBinary + " serve --socket " + socket + "` in another terminal\n"},
      // Before it looks for a server.
      {{"--socket", socket, "--profile", ""},
       2,
       "spcball tune: --profile \"\": the profile name is empty; give the name its applications "
       "call themselves (such as FreeCAD), or leave --profile out to tune the [serve] shaping\n"},
  };
  for (const auto& [options, status, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(options));
    Strings arguments{kBinary, "tune"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    Process tune(arguments);
    EXPECT_EQ(tune.wait(kStepTimeout), status);
    EXPECT_EQ(tune.err(), message);
  }
}

}  // namespace
}  // namespace spcball::tools
