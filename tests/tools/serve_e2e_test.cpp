// End-to-end: the real `spcball serve` binary on the simulated device, with the real bring-up
// pauses (about 5.5 s a device), read by a client through Debian's libspnav, the library the
// applications link. What the script makes the device send must reach the client record for
// record, through the driver's limiter and clamp and the server's translation to presses and
// releases.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/serve/harness.h"
#include "tests/serve/spnav_client.h"
#include "tests/support/time_limit.h"
#include "tests/tools/device_link.h"
#include "tests/tools/process.h"
#include "tests/tools/serve_fixture.h"

// Last: through Xlib it defines macros (None, Bool) that would break the headers above.
#include <spnav.h>

namespace spcball::tools {
namespace {

using spcball::testing::limitFor;
using spnav::testing::SpnavClient;
using testing::DeviceLink;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Process;
using Strings = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kBinary = SPCBALL_BINARY;
const std::string kReader = SPNAV_READER;
constexpr seconds kBringUpTimeout{30};

// Every step 40 ms after the one before, then a long pause, so that the device (which plays
// its script again at the end) sends nothing more while the test runs.
constexpr const char* kScript = R"(motion 100 -200 300 -400 500 -600
pause 40
buttons 0x005
pause 40
motion 9000 0 0 7000 0 0
pause 40
motion 6000 -12000 0 5050 0 0
pause 40
motion 11000 0 0 -9000 0 0
pause 40
key 3
pause 40
motion 0x0D11 0x135E 0x0D0D 0x1113 0x5E5E 0x0013
pause 40
buttons 0x0FFF
pause 40
buttons 0x0800
pause 40
motion 0 0 0 0 0 0
pause 40
buttons 0
pause 600000
)";

// What the client must receive, worked out by hand. The driver limits a growth in magnitude of
// more than 5000 over the last reported value to one step (1000 for x, y, z, 500 for a, b, c)
// toward the new value and clamps at +-10000 and +-5000; "." packets carry twelve buttons, "K"
// packets two, and both repeat the last axes, which gives no motion record.
Strings expectedRecords() {
  Strings records{
      "motion 100 -200 -300 -400 500 600",  // z and c in the applications' frame
      "press 0",
      "press 2",
      "motion 1100 0 0 100 0 0",              // 9000 limited to 100 + 1000, 7000 to -400 + 500
      "motion 6000 -1000 0 5000 0 0",         // grows 4900: taken whole; -12000 limited; clamped
      "motion 10000 0 0 -5000 0 0",           // grows exactly 5000: taken whole, then clamped
      "press 1",                              // "K" 3 replaces the set 0, 2
      "release 2",                            //
      "motion 3345 4958 -3341 4371 500 -19",  // escaped bytes; 0x5E5E = 24158 limited to 500
  };
  for (int button = 2; button <= 11; ++button) {
    records.push_back("press " + std::to_string(button));
  }
  for (int button = 0; button <= 10; ++button) {
    records.push_back("release " + std::to_string(button));
  }
  records.push_back("motion 0 0 0 0 0 0");
  records.push_back("release 11");
  return records;
}

using ServeEndToEnd = testing::ServeFixture;

TEST_F(ServeEndToEnd, ALibspnavClientGetsTheScriptedDeviceExactlyAndASecondServerIsTurnedAway) {
  // The device's own scale and a dead zone that none of b's values falls into, so that the
  // records stay as the driver posts them; the client reads the dead zone back.
  const std::string config =
      write("spcball.toml",
            "TransEnable = true\n[serve]\nfull_scale = \"raw\"\n[serve.b]\ndead_zone = 100\n");
  Process serve({kBinary, "serve", "--script", write("script.txt", kScript), "--config", config,
                 "--socket-mode", "0640"});
  ASSERT_TRUE(waitUntilServing(serve)) << failureOf(serve);
  struct stat status {};
  ASSERT_EQ(::stat(socketPath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);

  SpnavClient client(socketPath());
  ASSERT_TRUE(client.opened()) << serve.err();
  EXPECT_EQ(spnav_protocol(), 1);
  EXPECT_EQ(SpnavClient::text(spnav_dev_name), "Spaceball");
  EXPECT_EQ(spnav_dev_axes(), 6);
  EXPECT_EQ(spnav_dev_buttons(), 12);
  EXPECT_EQ(spnav_cfg_get_deadzone(4), 100);
  EXPECT_TRUE(serve.waitFor([&] { return serve.outLines().size() >= 2; }, seconds(5)));
  EXPECT_EQ(serve.outLines(), (Strings{socketPath(), "SPNAV_SOCKET=" + socketPath()}));
  // Off the system socket, the log names the unit that Blender needs.
  const std::string systemUnitHint =
      "spcball serve: Blender, and any application that checks for /run/spnav.sock itself, "
      "ignores SPNAV_SOCKET: it needs the system socket, which the system service provides (sudo "
      "systemctl enable --now spcball.socket)\n";
  EXPECT_TRUE(serve.waitFor([&] { return serve.err().find(systemUnitHint) != std::string::npos; },
                            seconds(5)))
      << serve.err();
  // The simulated device's path, known to clients once serve has told it.
  const std::string told = "simulated Spaceball at ";
  ASSERT_TRUE(serve.waitFor(
      [&] {
        const std::size_t at = serve.err().find(told);
        return at != std::string::npos && serve.err().find('\n', at) != std::string::npos;
      },
      seconds(5)))
      << serve.err();
  const std::size_t start = serve.err().find(told) + told.size();
  const std::string devicePath = serve.err().substr(start, serve.err().find('\n', start) - start);
  // The server's thread takes the new device on its next turn: the answer may lag the line.
  EXPECT_TRUE(spnav::testing::waitUntil([&] {
    return SpnavClient::text(spnav_dev_path) == devicePath;
  })) << SpnavClient::text(spnav_dev_path)
      << " is not " << devicePath;

  // Turned away before it touches a device, and the first server goes on serving.
  Process second({kBinary, "serve"});
  EXPECT_EQ(second.wait(seconds(10)), 1);
  EXPECT_THAT(second.err(), HasSubstr("another server is running at " + socketPath()));
  EXPECT_EQ(second.out(), "");

  const Strings expected = expectedRecords();
  EXPECT_EQ(client.receive(expected.size(), false, kBringUpTimeout), expected) << serve.err();
  EXPECT_TRUE(client.silentFor(milliseconds(500)));

  serve.signal(SIGINT);
  EXPECT_EQ(serve.wait(seconds(10)), 0) << serve.err();
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  EXPECT_THAT(serve.err(), Not(HasSubstr("SPCBALL: Failed")));
  EXPECT_THAT(serve.err(), HasSubstr("spcball serve: stopping on SIGINT\n"));
}

TEST_F(ServeEndToEnd, ClientsStayConnectedWhileAnUnpluggedDeviceIsBroughtBack) {
  DeviceLink link;
  const auto plugIn = [&] { return link.plugInSimulated({kBinary, "simulate"}, seconds(10)); };
  const auto pullOut = [&](Process& simulator) { link.pullOut(simulator, seconds(10)); };
  auto simulate = plugIn();
  Process serve({kBinary, "serve", "--device", link.path()});
  ASSERT_TRUE(waitUntilServing(serve)) << failureOf(serve);
  SpnavClient client(socketPath());
  ASSERT_TRUE(client.opened()) << serve.err();

  // Reads all along, as an application does: a client that stops reading for seconds while
  // events wait is dropped.
  std::size_t received = 0;
  const auto readUntil = [&](const std::function<bool()>& done, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      received += client.receive(100'000, false, milliseconds(50)).size();
      if (serve.waitFor(done, milliseconds(50))) {
        return true;
      }
    }
    return false;
  };
  const auto told = [&serve](const std::string& line) {
    return [&serve, line] { return serve.err().find(line) != std::string::npos; };
  };
  ASSERT_TRUE(readUntil(told("spcball serve: device up\n"), kBringUpTimeout)) << serve.err();
  ASSERT_TRUE(readUntil([&] { return received > 0; }, limitFor(seconds(1))))
      << "no events before the loss";
  pullOut(*simulate);
  ASSERT_TRUE(readUntil(told("spcball serve: device lost"), limitFor(seconds(1)))) << serve.err();
  simulate = plugIn();
  // The server tries the path again within 8 s of the loss, then brings the device up (5.5 s).
  ASSERT_TRUE(readUntil(told("spcball serve: device up again\n"), limitFor(milliseconds(13'500))))
      << serve.err();
  // On the connection it had all along (libspnav does not reconnect by itself).
  EXPECT_EQ(client.receive(5, false, seconds(5)).size(), 5u)
      << "no events after the device came back\n"
      << serve.err();
  // Said of a client that went, whatever its label ("client 1 (pid 42, uid 1000)").
  for (const char* gone : {" left\n", " dropped: ", " connection failed: "}) {
    EXPECT_THAT(serve.err(), Not(HasSubstr(gone)));
  }

  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(seconds(10)), 0) << serve.err();
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  EXPECT_THAT(serve.err(), HasSubstr("spcball serve: stopping on SIGTERM\n"));
  pullOut(*simulate);
}

// Button 1 pressed and released between motion packets, in a loop: on a line that loses bytes,
// a button packet that lost its CR runs into the motion packet behind it, and a motion packet
// that lost its first bytes may begin with a byte that names a button packet.
constexpr const char* kButtonOneScript = R"(buttons 0x001
pause 10
motion 100 -200 300 -400 500 -600
pause 10
buttons 0
pause 10
motion 0 0 0 0 0 0
pause 10
)";

TEST_F(ServeEndToEnd, OnALineThatLosesOneByteInTenNoButtonButThePressedOneReachesAClient) {
  DeviceLink link;
  auto simulate = link.plugInSimulated({kBinary, "simulate", "--drop", "0.10", "--script",
                                        write("button-one.txt", kButtonOneScript)},
                                       seconds(10));
  Process serve({kBinary, "serve", "--device", link.path()});
  ASSERT_TRUE(waitUntilServing(serve)) << failureOf(serve);
  SpnavClient client(socketPath());
  ASSERT_TRUE(client.opened()) << serve.err();

  // Enough presses for many damaged packets of every kind to have come by.
  constexpr std::size_t kPresses = 100;
  Strings buttons;
  std::size_t presses = 0;
  const auto deadline = std::chrono::steady_clock::now() + kBringUpTimeout + limitFor(seconds(15));
  while (presses < kPresses && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& record : client.receive(100, false, milliseconds(100))) {
      if (record.rfind("motion ", 0) == 0) {
        continue;
      }
      buttons.push_back(record);
      presses += record == "press 0" ? 1 : 0;
    }
  }
  EXPECT_EQ(presses, kPresses) << serve.err();
  EXPECT_THAT(buttons, ::testing::Each(::testing::AnyOf("press 0", "release 0")));

  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(seconds(10)), 0) << serve.err();
  link.pullOut(*simulate, seconds(10));
}

// Played in a loop: each play ends with a press and release of button 11, after which the
// readers take whole plays. No step grows an axis by more than the driver's limiter lets
// through at once, and every value is even, so that halving it is exact.
constexpr const char* kLoopedScript = R"(motion 100 -200 300 -400 500 -600
pause 40
motion 1000 30 -50 200 -300 4000
pause 40
motion 0 0 0 0 0 0
pause 40
buttons 0x800
pause 40
buttons 0
pause 40
)";

// The device's own values, except for FreeCAD: full deflection comes out as 5000 on every axis
// (which leaves rotations as they are), then halved by its sensitivity.
constexpr const char* kProfiles = R"([serve]
full_scale = "raw"
dead_zone = 50

[serve.profile.FreeCAD]
full_scale = 5000
sensitivity = 0.5

[serve.profile.FreeCAD.b]
invert = true

[serve.profile."blender*"]
dead_zone = 250

[serve.profile."blender*".a]
sensitivity = 2

[serve.profile."blender*".c]
map = "none"
)";

// Whether `lines` are whole plays of `play`, in order, where some motion records may be missing:
// a reader that falls behind on a busy machine loses motion to newer motion, never a button.
bool arePlaysOf(const Strings& play, const Strings& lines) {
  std::size_t next = 0;
  for (const std::string& line : lines) {
    while (play[next] != line) {
      if (!play[next].starts_with("motion")) {
        return false;
      }
      next = (next + 1) % play.size();
    }
    next = (next + 1) % play.size();
  }
  return next == 0;
}

// Most applications give themselves no name: a copy of the reader called blender-3.4 stands for
// Blender 3.4, found by its program's name; a name given wins over it.
TEST_F(ServeEndToEnd, ApplicationsAtOnceEachGetTheProfileOfTheirNameOrElseOfTheirProgram) {
  Process serve({kBinary, "serve", "--script", write("script.txt", kLoopedScript), "--config",
                 write("spcball.toml", kProfiles)});
  ASSERT_TRUE(waitUntilServing(serve)) << failureOf(serve);
  const std::string blenderProgram = write("blender-3.4", "");
  std::filesystem::copy_file(kReader, blenderProgram,
                             std::filesystem::copy_options::overwrite_existing);
  Process freecad({kReader, "--name", "FreeCAD", "--records", "3"});
  Process blender({kReader, "--name", "blender-4.2", "--records", "3"});
  Process unnamed({kReader, "--records", "3"});
  Process blenderByProgram({blenderProgram, "--records", "3"});
  Process freecadInBlender({blenderProgram, "--name", "FreeCAD", "--records", "3"});

  struct Expected {
    Process& reader;
    std::string profileLine;
    Strings lines;
  };
  const std::string uid = std::to_string(::getuid());
  const auto client = [&uid](const std::string& name, const Process& reader) {
    return (name.empty() ? "" : "\"" + name + "\" ") + "(pid " + std::to_string(reader.pid()) +
           ", uid " + uid + "): ";
  };
  const Strings freecadLines{
      "config sensitivity 0.5 dead_zone 50 50 50 50 50 50 invert 16 map 0 1 2 3 4 5",
      "motion 25 -50 -75 -200 -250 300",
      "motion 250 0 0 100 150 -2000",
      "motion 0 0 0 0 0 0",
      "press 11",
      "release 11"};
  const Strings blenderLines{
      "config sensitivity 1 dead_zone 250 250 250 250 250 250 invert 0 map 0 1 2 3 4 -1",
      "motion 0 0 -300 -800 500 0",
      "motion 1000 0 0 0 -300 0",
      "motion 0 0 0 0 0 0",
      "press 11",
      "release 11"};
  const std::vector<Expected> expected{
      {freecad, client("FreeCAD", freecad) + "profile \"FreeCAD\" (by name)", freecadLines},
      {blender, client("blender-4.2", blender) + "profile \"blender*\" (by name)", blenderLines},
      {unnamed,
       "",
       {"config sensitivity 1 dead_zone 50 50 50 50 50 50 invert 0 map 0 1 2 3 4 5",
        "motion 100 -200 -300 -400 500 600", "motion 1000 0 0 200 -300 -4000", "motion 0 0 0 0 0 0",
        "press 11", "release 11"}},
      {blenderByProgram, client("", blenderByProgram) + "profile \"blender*\" (by program)",
       blenderLines},
      {freecadInBlender, client("FreeCAD", freecadInBlender) + "profile \"FreeCAD\" (by name)",
       freecadLines},
  };
  // Each waits for the device's bring-up (about 5.5 s), then for the end of a play.
  for (const Expected& each : expected) {
    EXPECT_EQ(each.reader.wait(kBringUpTimeout), 0) << each.reader.err() << serve.err();
    const Strings lines = each.reader.outLines();
    ASSERT_FALSE(lines.empty()) << serve.err();
    EXPECT_EQ(lines.front(), each.lines.front());
    EXPECT_TRUE(arePlaysOf(Strings(each.lines.begin() + 1, each.lines.end()),
                           Strings(lines.begin() + 1, lines.end())))
        << ::testing::PrintToString(lines) << serve.err();
    if (!each.profileLine.empty()) {
      EXPECT_TRUE(serve.waitFor(
          [&] { return serve.err().find(each.profileLine) != std::string::npos; }, seconds(5)))
          << each.profileLine << "\n"
          << serve.err();
    }
  }
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(seconds(10)), 0) << serve.err();
  // Only blender-3.4 is found by its program: spnav_reader matches no profile.
  EXPECT_EQ(serve.err().find("(by program)"), serve.err().rfind("(by program)"));
}

// Each device axis pushed alone, at a tenth of full deflection for x, y, z and a fifth for a, b,
// c, and let go; a play ends with a press and release of button 11.
constexpr const char* kAxisByAxisScript = R"(motion 1000 0 0 0 0 0
pause 40
motion 0 0 0 0 0 0
pause 40
motion 0 1000 0 0 0 0
pause 40
motion 0 0 0 0 0 0
pause 40
motion 0 0 1000 0 0 0
pause 40
motion 0 0 0 0 0 0
pause 40
motion 0 0 0 1000 0 0
pause 40
motion 0 0 0 0 0 0
pause 40
motion 0 0 0 0 1000 0
pause 40
motion 0 0 0 0 0 0
pause 40
motion 0 0 0 0 0 1000
pause 40
motion 0 0 0 0 0 0
pause 40
buttons 0x800
pause 40
buttons 0
pause 40
)";

constexpr const char* kEveryAxisInverted = R"([serve.profile.inverted.x]
invert = true
[serve.profile.inverted.y]
invert = true
[serve.profile.inverted.z]
invert = true
[serve.profile.inverted.a]
invert = true
[serve.profile.inverted.b]
invert = true
[serve.profile.inverted.c]
invert = true
)";

// The frame applications read (x right, y up, z into the screen, rotations about those): the
// device's z and c change sign on the way, the other four keep theirs, and invert flips each on
// top. Full deflection is 350, so a tenth of it is 35 and a fifth 70.
TEST_F(ServeEndToEnd, EachAxisPushedAloneReachesItsApplicationAxisWithTheDocumentedSign) {
  Process serve({kBinary, "serve", "--script", write("script.txt", kAxisByAxisScript), "--config",
                 write("spcball.toml", kEveryAxisInverted)});
  ASSERT_TRUE(waitUntilServing(serve)) << failureOf(serve);
  Process plain({kReader, "--records", "12"});
  Process inverted({kReader, "--name", "inverted", "--records", "12"});
  const struct {
    const char* device;
    const char* plain;
    const char* inverted;
  } table[] = {
      {"x", "motion 35 0 0 0 0 0", "motion -35 0 0 0 0 0"},
      {"y", "motion 0 35 0 0 0 0", "motion 0 -35 0 0 0 0"},
      {"z", "motion 0 0 -35 0 0 0", "motion 0 0 35 0 0 0"},
      {"a", "motion 0 0 0 70 0 0", "motion 0 0 0 -70 0 0"},
      {"b", "motion 0 0 0 0 70 0", "motion 0 0 0 0 -70 0"},
      {"c", "motion 0 0 0 0 0 -70", "motion 0 0 0 0 0 70"},
  };
  Strings plainPlay;
  Strings invertedPlay;
  for (const auto& row : table) {
    plainPlay.insert(plainPlay.end(), {row.plain, "motion 0 0 0 0 0 0"});
    invertedPlay.insert(invertedPlay.end(), {row.inverted, "motion 0 0 0 0 0 0"});
  }
  for (Strings* play : {&plainPlay, &invertedPlay}) {
    play->insert(play->end(), {"press 11", "release 11"});
  }
  for (const auto& [reader, play] :
       {std::pair<Process*, const Strings*>{&plain, &plainPlay},
        std::pair<Process*, const Strings*>{&inverted, &invertedPlay}}) {
    EXPECT_EQ(reader->wait(kBringUpTimeout), 0) << reader->err() << serve.err();
    const Strings lines = reader->outLines();
    ASSERT_FALSE(lines.empty()) << serve.err();
    const Strings records(lines.begin() + 1, lines.end());
    EXPECT_TRUE(arePlaysOf(*play, records)) << ::testing::PrintToString(records) << serve.err();
    for (const std::string& push : *play) {
      EXPECT_THAT(records, ::testing::Contains(push)) << "device axis pushed alone";
    }
  }
  // Said once, at the start, of the tables that invert z or c.
  const std::string note =
      "invert = true in [serve.profile.inverted.z], [serve.profile.inverted.c] turns its axis "
      "against the hand now";
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(seconds(10)), 0) << serve.err();
  EXPECT_THAT(serve.err(), HasSubstr(note));
  EXPECT_EQ(serve.err().find(note), serve.err().rfind(note));
}

TEST_F(ServeEndToEnd, AReloadAppliesChangedProfilesToConnectedClientsAndAFaultChangesNothing) {
  const std::string config = write("spcball.toml", kProfiles);
  Process serve(
      {kBinary, "serve", "--script", write("script.txt", kLoopedScript), "--config", config});
  ASSERT_TRUE(waitUntilServing(serve)) << failureOf(serve);
  // Reads until the test ends.
  Process reader({kReader, "--name", "FreeCAD", "--records", "1000000"});
  const std::string before = "motion 25 -50 -75 -200 -250 300";
  const std::string after = "motion 50 -100 -150 -400 -500 600";  // sensitivity 1
  // The index of the first line from `from` on that is `line`, once one has come.
  const auto lineComes = [&](const std::string& line, std::size_t from, seconds timeout) {
    std::optional<std::size_t> found;
    reader.waitFor(
        [&] {
          const Strings lines = reader.outLines();
          const auto at =
              std::find(lines.begin() + std::min(from, lines.size()), lines.end(), line);
          found = at == lines.end() ? std::nullopt : std::optional<std::size_t>(at - lines.begin());
          return found.has_value();
        },
        timeout);
    return found;
  };
  ASSERT_TRUE(lineComes(before, 0, kBringUpTimeout)) << reader.err() << serve.err();

  // Two names that differ only in case: refused, and FreeCAD keeps its profile.
  write("spcball.toml", std::string(kProfiles) + "[serve.profile.freecad]\n");
  serve.signal(SIGHUP);
  ASSERT_TRUE(serve.waitFor(
      [&] {
        return serve.err().find("reloading failed, the settings in force stay: " + config) !=
               std::string::npos;
      },
      seconds(10)))
      << serve.err();
  EXPECT_THAT(serve.err(), HasSubstr(": serve.profile.freecad: the same name as "
                                     "serve.profile.FreeCAD"));
  const std::size_t refused = reader.outLines().size();
  ASSERT_TRUE(lineComes(before, refused, seconds(10))) << reader.err() << serve.err();

  std::string changed = kProfiles;
  changed.replace(changed.find("sensitivity = 0.5"), 17, "sensitivity = 1");
  write("spcball.toml", changed);
  serve.signal(SIGHUP);
  const auto switched = lineComes(after, refused, seconds(10));
  ASSERT_TRUE(switched) << reader.err() << serve.err();
  EXPECT_TRUE(serve.waitFor(
      [&] {
        return serve.err().find("new shaping in force for every client") != std::string::npos;
      },
      seconds(5)))
      << serve.err();
  // One switch, between two records: every record before it old, every one after it new.
  const Strings lines = reader.outLines();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    EXPECT_NE(lines[i], i < *switched ? after : before);
  }
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
              ::testing::Each(::testing::AnyOf(before, "motion 250 0 0 100 150 -2000", after,
                                               "motion 500 0 0 200 300 -4000", "motion 0 0 0 0 0 0",
                                               "press 11", "release 11")));

  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(seconds(10)), 0) << serve.err();
}

// Whether `pid` blocks or catches `signal`, as its main thread's status in /proc says.
bool takesCharge(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const unsigned long long bit = 1ull << (signal - 1);
  bool charged = false;
  for (std::string line; std::getline(status, line);) {
    for (const char* field : {"SigBlk:", "SigCgt:"}) {
      if (line.rfind(field, 0) == 0) {
        charged = charged || (std::stoull(line.substr(std::strlen(field)), nullptr, 16) & bit) != 0;
      }
    }
  }
  return charged;
}

TEST_F(ServeEndToEnd, ReloadsAskedForWhileItStartsAreReloadsAndAStopStillStopsIt) {
  // Many profiles, so that reading them keeps the program starting for a while.
  std::string config = kProfiles;
  for (int i = 0; i < 5000; ++i) {
    config += "[serve.profile.app" + std::to_string(i) + "]\nsensitivity = 2\n";
  }
  Process serve({kBinary, "serve", "--script", write("script.txt", kLoopedScript), "--config",
                 write("spcball.toml", config)});
  // From the moment the program has the signal in hand, however early: before that moment the
  // process may not even be spcball yet.
  ASSERT_TRUE(serve.waitFor([&] { return takesCharge(serve.pid(), SIGHUP); }, seconds(10)));
  for (int i = 0; i < 5; ++i) {
    serve.signal(SIGHUP);
  }
  ASSERT_TRUE(serve.waitFor(
      [&] { return serve.err().find("configuration read again") != std::string::npos; },
      seconds(10)))
      << failureOf(serve);
  ASSERT_TRUE(waitUntilServing(serve)) << failureOf(serve);
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(seconds(10)), 0) << serve.err();
}

// What ends a server before it brings a device up.
class ServeCommandLine : public ServeEndToEnd {};

TEST_F(ServeCommandLine, CheckConfigShowsEachProfileWithoutServing) {
  Process good({kBinary, "serve", "--check-config", "--config", write("good.toml", kProfiles)});
  EXPECT_EQ(good.wait(seconds(10)), 0) << good.err();
  EXPECT_THAT(good.out(),
              HasSubstr("profile \"FreeCAD\", an exact name\n"
                        "  axis  goes to  sensitivity  dead zone  inverted  full deflection\n"
                        "  x     x        0.5          50         no        +2500\n"));
  EXPECT_THAT(good.out(), HasSubstr("  c     none     -            -          -         -\n"));
  EXPECT_FALSE(std::filesystem::exists(socketPath()));

  const std::string bad = write("bad.toml",
                                "[serve.profile.FreeCAD]\nsensitivity = 1\n"
                                "[serve.profile.freecad]\n");
  Process refused({kBinary, "serve", "--check-config", "--config", bad});
  EXPECT_EQ(refused.wait(seconds(10)), 2);
  EXPECT_THAT(refused.err(), HasSubstr(bad + ":3: serve.profile.freecad: the same name as"));
  EXPECT_EQ(refused.out(), "");
}

// A device that the configuration file names is brought up with word of where it came from.
TEST_F(ServeCommandLine, ADeviceFromTheConfigurationFileIsBroughtUpWithTheFileAndLineNamed) {
  const std::string device = pathOf("not-plugged-in");
  const std::string config = write("device.toml", "# the Spaceball\ndevice = \"" + device + "\"\n");
  Process serve({kBinary, "serve", "--config", config});
  const std::string told = "spcball serve: " + device + " is the device that " + config +
                           ":2 names (--device PATH or --simulator for another)\n";
  EXPECT_TRUE(
      serve.waitFor([&] { return serve.err().find(told) != std::string::npos; }, seconds(10)))
      << serve.err();
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(seconds(10)), 0) << serve.err();
}

// What the start warns of in the settings, the check warns of too, and the file stays good.
TEST_F(ServeCommandLine, CheckConfigWarnsOfWhatTheStartWarnsOf) {
  const struct {
    std::string config;
    std::string warning;
  } cases[] = {
      {"[serve.z]\ninvert = true\n",
       "spcball serve: note: z and c now reach applications in their frame by default (z into "
       "the screen), so that every axis moves the scene with the hand; invert = true in "
       "[serve.z] turns its axis against the hand now: remove it if it was set to mend the old "
       "default\n"},
      {"TransEnable = false\nRotEnable = \"off\"\n",
       "spcball serve: note: TransEnable and RotEnable are both off: only the buttons will come, "
       "no motion\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Process check({kBinary, "serve", "--check-config", "--config", write("check.toml", c.config)});
    EXPECT_EQ(check.wait(seconds(10)), 0) << check.err();
    EXPECT_EQ(check.err(), c.warning);
    EXPECT_THAT(check.out(), HasSubstr("Configuration file "));
  }
}

TEST_F(ServeCommandLine, SocketAndUsageFaultsEndWithTheirStatusAndSayWhatIsWrong) {
  const std::string badShaping = write("bad.toml", "RotEnable = false\n[serve.b]\ninvert = 2\n");
  const std::string badProfile =
      write("profile.toml", "[serve.profile.\"blender*\".c]\nmap = \"sideways\"\n");
  const std::string script = write("script.txt", kScript);
  struct Case {
    Strings arguments;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--socket-mode", "888"}, 2, "--socket-mode \"888\": expected an octal mode"},
      {{"--config", badShaping}, 2, badShaping + ":3: serve.b.invert = 2: expected true or false"},
      {{"--config", badProfile},
       2,
       badProfile + ":2: serve.profile.\"blender*\".c.map = \"sideways\": expected an output axis"},
      {{"--device", "/dev/ttyS0", "--script", script}, 2, "excludes"},
      {{"--option", "Foo=on"}, 2, "unknown option \"Foo\""},
      {{"--log", "/nonexistent/dir/log"}, 2, "cannot open log file /nonexistent/dir/log"},
      {{"--config", write("unquoted.toml", "device = /dev/ttyUSB0\n")},
       2,
       "unquoted.toml:1: device = /dev/ttyUSB0: expected the serial port's path in double "
       "quotes, such as \"/dev/ttyUSB0\""},
      {{"--config", write("maybe.toml", "DominantAxisOnly = maybe\n")},
       2,
       "maybe.toml:1: DominantAxisOnly = maybe: expected true or false"},
      // An unset variable in a unit's command line; the default socket would hide it.
      {{"--socket", ""}, 2, "spcball serve: --socket \"\": the socket path is empty"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.arguments));
    Strings arguments = each.arguments;
    arguments.insert(arguments.begin(), {kBinary, "serve"});
    Process tool(arguments);
    EXPECT_EQ(tool.wait(seconds(10)), each.status);
    EXPECT_THAT(tool.err(), HasSubstr(each.message));
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
  }

  // A file that is not a socket is left as it is.
  write("spnav.sock", "not a socket\n");
  Process tool({kBinary, "serve"});
  EXPECT_EQ(tool.wait(seconds(10)), 1);
  EXPECT_THAT(tool.err(), HasSubstr(socketPath() + " exists and is not a socket"));
  EXPECT_EQ(tool.out(), "");
  std::ifstream left(socketPath());
  std::stringstream contents;
  contents << left.rdbuf();
  EXPECT_EQ(contents.str(), "not a socket\n");
}

}  // namespace
}  // namespace spcball::tools
