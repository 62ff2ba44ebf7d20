// `spcball desktop` with `spcball serve` and the simulated Spaceball, on a virtual X server with
// openbox: the buttons that the configuration maps to chords become keys in the window in focus,
// held as long as the button, with the map of that window's application, and no key stays down
// when the server stops, the desktop part stops or is killed, or the device is pulled out.
#include <X11/keysym.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/desktop/desktop_fixture.h"
#include "tests/tools/device_link.h"
#include "tests/tools/process.h"

namespace spcball::desktop::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tools::testing::Process;

// Bring-up takes about 5.5 s before a script plays; the scripts take up to 10 s more.
const auto kBringUpLimit = spcball::testing::limitFor(6s);
const auto kScriptLimit = spcball::testing::limitFor(16s);

constexpr const char* kConfig = R"([serve.buttons]
1 = "ctrl+z"
2 = "shift"
3 = "KP_1"

[serve.profile."key-recorder-alpha".buttons]
1 = "a"

[serve.profile."key-recorder-beta".buttons]
1 = "shift+b"
)";

class DesktopEndToEnd : public DesktopSessionTest {
 protected:
  void SetUp() override {
    startSession(true);
    std::ofstream(path("config.toml")) << kConfig;
  }

  std::string path(const std::string& name) const { return runtimeFolder() + "/" + name; }

  // The server on the simulated Spaceball playing `script` (or the device at `device`).
  std::unique_ptr<Process> startServe(const std::string& script, const std::string& device = "") {
    std::ofstream(path("script.txt")) << script;
    std::vector<std::string> arguments{SPCBALL_BINARY,     "serve",    "--socket",
                                       path("spnav.sock"), "--config", path("config.toml")};
    if (device.empty()) {
      arguments.insert(arguments.end(), {"--script", path("script.txt")});
    } else {
      arguments.insert(arguments.end(), {"--device", device});
    }
    auto serve = std::make_unique<Process>(arguments);
    EXPECT_TRUE(serve->waitFor([&] { return !serve->outLines().empty(); }, kLimit)) << serve->err();
    return serve;
  }

  std::unique_ptr<Process> startDesktop() {
    auto desktop = std::make_unique<Process>(
        std::vector<std::string>{SPCBALL_BINARY, "desktop", "--socket", path("spnav.sock")});
    EXPECT_TRUE(said(*desktop, "attached to the server")) << desktop->err();
    return desktop;
  }

  bool keysDownBecome(const std::set<std::string>& keys) {
    const auto deadline = std::chrono::steady_clock::now() + kBringUpLimit;
    while (session_->keysDown() != keys) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST_F(DesktopEndToEnd, EachChordComesAsTheButtonGoesDownAndUp) {
  auto recorder = startRecorder("key_recorder", "Recorder");
  // Button 1 held for 1.5 s, then button 2, then button 3 and 2 together.
  auto serve = startServe(
      "pause 2000\n"
      "buttons 0x001\npause 1500\nbuttons 0\npause 300\n"
      "buttons 0x002\npause 1500\nbuttons 0\npause 300\n"
      "buttons 0x002\npause 300\nbuttons 0x006\npause 300\nbuttons 0x002\npause 300\n"
      "buttons 0\npause 600000\n");
  auto desktop = startDesktop();
  EXPECT_THAT(keyLines(*recorder, 0, 10, kScriptLimit),
              ElementsAre("press Control_L", "press z", "release z", "release Control_L",
                          "press Shift_L", "release Shift_L", "press Shift_L", "press KP_End",
                          "release KP_End", "release Shift_L"))
      << serve->err() << desktop->err();
  // Held as long as the button, in the X server's own times: 1.5 s on the device, less what a
  // busy machine may take off.
  const std::vector<long> times = keyTimes(*recorder, 0, 10);
  ASSERT_EQ(times.size(), 10u);
  EXPECT_GE(times[3] - times[0], 1000) << "ctrl+z held";
  EXPECT_GE(times[5] - times[4], 1000) << "shift held";
  EXPECT_THAT(session_->keysDown(), IsEmpty());
}

TEST_F(DesktopEndToEnd, TheWindowInFocusChoosesItsApplicationsMap) {
  auto alpha = startRecorder("key-recorder-alpha", "Alpha");
  auto beta = startRecorder("key-recorder-beta", "Beta");
  activate("key-recorder-alpha");
  // Button 1 pressed three times, 4 s apart: the test moves the focus in between.
  auto serve = startServe(
      "pause 2000\nbuttons 0x001\npause 300\nbuttons 0\npause 4000\n"
      "buttons 0x001\npause 300\nbuttons 0\npause 4000\n"
      "buttons 0x001\npause 300\nbuttons 0\npause 600000\n");
  auto desktop = startDesktop();
  EXPECT_THAT(keyLines(*alpha, 0, 2, kScriptLimit), ElementsAre("press a", "release a"))
      << serve->err();
  activate("key-recorder-beta");
  EXPECT_THAT(keyLines(*beta, 0, 4),
              ElementsAre("press Shift_L", "press b", "release b", "release Shift_L"));
  // A window of no profile's program: [serve.buttons].
  auto other = startRecorder("key_recorder", "Other");
  EXPECT_THAT(keyLines(*other, 0, 4),
              ElementsAre("press Control_L", "press z", "release z", "release Control_L"));
  EXPECT_THAT(keyLines(*alpha, 0, 2), ElementsAre("press a", "release a"));
  EXPECT_THAT(keyLines(*beta, 0, 4).size(), 4u);
}

enum class Loss { kServerStopped, kDesktopStopped, kDesktopKilledAndStarted, kDeviceUnplugged };

struct LossCase {
  std::string name;
  Loss loss;
  friend void PrintTo(const LossCase& each, std::ostream* out) { *out << each.name; }
};

class HeldChordEndToEnd : public DesktopEndToEnd, public ::testing::WithParamInterface<LossCase> {};

TEST_P(HeldChordEndToEnd, LeavesNoKeyDown) {
  auto recorder = startRecorder("key_recorder", "Recorder");
  // Buttons 1 and 2 held until the end: ctrl+z and shift.
  const std::string script = "pause 1000\nbuttons 0x003\npause 3600000\n";
  tools::testing::DeviceLink link;
  std::unique_ptr<Process> simulator;
  std::unique_ptr<Process> serve;
  if (GetParam().loss == Loss::kDeviceUnplugged) {
    std::ofstream(path("device-script.txt")) << script;
    simulator = link.plugInSimulated(
        {SPCBALL_BINARY, "simulate", "--script", path("device-script.txt")}, kLimit);
    serve = startServe("", link.path());
  } else {
    serve = startServe(script);
  }
  auto desktop = startDesktop();
  ASSERT_TRUE(keysDownBecome({"Control_L", "z", "Shift_L"})) << serve->err() << desktop->err();
  switch (GetParam().loss) {
    case Loss::kServerStopped:
      serve->signal(SIGTERM);
      EXPECT_EQ(serve->wait(kLimit), 0) << serve->err();
      EXPECT_TRUE(waitUntilNoKeyDown());
      EXPECT_TRUE(said(*desktop, "the server went away"));
      break;
    case Loss::kDesktopStopped:
      desktop->signal(SIGTERM);
      EXPECT_EQ(desktop->wait(kLimit), 0) << desktop->err();
      EXPECT_THAT(session_->keysDown(), IsEmpty());
      break;
    case Loss::kDesktopKilledAndStarted: {
      desktop->signal(SIGKILL);
      desktop->wait(kLimit);
      EXPECT_EQ(session_->keysDown().size(), 3u);
      auto again = startDesktop();
      EXPECT_TRUE(waitUntilNoKeyDown()) << again->err();
      EXPECT_THAT(again->err(), HasSubstr("released the keys an earlier run left down"));
      break;
    }
    case Loss::kDeviceUnplugged:
      link.pullOut(*simulator, kLimit);
      EXPECT_TRUE(waitUntilNoKeyDown()) << serve->err() << desktop->err();
      break;
  }
  const std::vector<std::string> lines = keyLines(*recorder, 0, 6);
  ASSERT_EQ(lines.size(), 6u);
  // Each chord's modifier after its key.
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  EXPECT_LT(at("release z"), at("release Control_L")) << ::testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(Losses, HeldChordEndToEnd,
                         ::testing::Values(LossCase{"ServerStopped", Loss::kServerStopped},
                                           LossCase{"DesktopStopped", Loss::kDesktopStopped},
                                           LossCase{"DesktopKilledAndStartedAgain",
                                                    Loss::kDesktopKilledAndStarted},
                                           LossCase{"DeviceUnplugged", Loss::kDeviceUnplugged}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace spcball::desktop::testing
