// The server's side of the button maps with real clients on its socket: the desktop client gets
// the chords in order, libspnav applications get the buttons left to them and none of the
// others, the map follows the focused application, releases go where their presses went, the
// server's actions change what applications receive, and held chords are released when the
// device is lost, the desktop client is replaced and the server stops.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bridges/spnav/server.h"
#include "tests/serve/harness.h"
#include "tests/serve/raw_client.h"
#include "tests/serve/spnav_client.h"

namespace spcball::spnav {
namespace {

using std::chrono::milliseconds;
using testing::driverEvent;
using testing::RawClient;
using testing::SpnavClient;
using Strings = std::vector<std::string>;

constexpr std::uint32_t kShiftL = 0xffe1;
constexpr std::uint32_t kControlL = 0xffe3;
constexpr std::uint32_t kAltL = 0xffe9;
constexpr std::uint32_t kKeyZ = 0x7a;
constexpr std::uint32_t kKeypad1 = 0xffb1;

ButtonBinding chord(std::vector<std::uint32_t> keys, std::string written) {
  return ButtonBinding{ButtonAction::kChord, std::move(keys), std::move(written)};
}

ButtonBinding action(ButtonAction what) {
  return ButtonBinding{what, {}, {}};
}

// "chord press 0 ffe3 7a", "chord release 0 ffe3 7a", "device press 4", or the harness's form
// for the rest.
std::string shown(const wire::Record& record) {
  if (record[0] == wire::kDeviceButtonEvent) {
    return std::string(record[2] == 1 ? "device press " : "device release ") +
           std::to_string(record[1]);
  }
  if (record[0] != wire::kChordPress && record[0] != wire::kChordRelease) {
    return testing::describe(record);
  }
  std::string text = record[0] == wire::kChordPress ? "chord press " : "chord release ";
  text += std::to_string(record[wire::kChordButtonWord]);
  for (int i = 0; i < record[wire::kChordSizeWord]; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, " %x",
                  static_cast<unsigned>(record[wire::kChordFirstKeyWord + i]));
    text += key;
  }
  return text;
}

// The next `count` records, as shown(); fewer when they do not come in time.
Strings recordsOf(RawClient& client, std::size_t count) {
  Strings got;
  while (got.size() < count) {
    const auto record = client.readRecord();
    if (!record) {
      break;
    }
    got.push_back(shown(*record));
  }
  return got;
}

// Sends `text` as a tagged string request `code` in chunks of 24 bytes; the reply, once the last
// chunk went.
std::optional<wire::Record> sendString(RawClient& client, std::uint32_t code,
                                       const std::string& text) {
  std::size_t offset = 0;
  do {
    wire::Request chunk;
    chunk.type = wire::kRequestTag | code;
    const std::size_t count = std::min(wire::kStringChunk, text.size() - offset);
    std::memcpy(chunk.data.data(), text.data() + offset, count);
    const auto stillToCome = static_cast<std::int32_t>(text.size() - offset);
    chunk.data[wire::kStatusWord] =
        offset == 0 ? stillToCome : (stillToCome | wire::kStringContinued);
    offset += count;
    if (!client.sendRequest(chunk)) {
      return std::nullopt;
    }
  } while (offset < text.size());
  return client.readRecord();
}

// The desktop part of a session, as `spcball desktop` speaks to the server.
class DesktopClient {
 public:
  explicit DesktopClient(const std::string& path) : raw_(path) {}

  // The reply's data[0] and status.
  std::pair<int, int> attach() {
    if (raw_.negotiate() != 1) {
      return {-1, -1};
    }
    const auto reply = raw_.request(wire::kDesktopAttach);
    return reply ? std::pair{reply->data[0], reply->data[wire::kStatusWord]} : std::pair{-1, -1};
  }

  // "PROGRAM\nCLASS"; the reply's data[0] (1: a profile matched).
  int focus(const std::string& text) {
    const auto reply = sendString(raw_, wire::kDesktopFocus, text);
    return reply ? (*reply)[1] : -1;
  }

  Strings records(std::size_t count) { return recordsOf(raw_, count); }

  bool silentFor(milliseconds quiet) { return raw_.silentFor(quiet); }
  RawClient& raw() { return raw_; }

 private:
  RawClient raw_;
};

// [serve.buttons]: 1 ctrl+z, 2 shift, 3 sensitivity-up, 4 sensitivity-down, 5
// translation-toggle, 6 rotation-toggle, 7 dominant-axis-toggle, the rest to the applications.
// "blender*": 1 KP_1, 2 to the applications. "FreeCAD": 1 ctrl+alt.
class ButtonServingTest : public testing::ServerTest {
 protected:
  ServerOptions buttonOptions() const {
    ServerOptions options = defaultOptions();
    ButtonMaps& maps = options.buttons;
    maps.global[0] = chord({kControlL, kKeyZ}, "ctrl+z");
    maps.global[1] = chord({kShiftL}, "shift");
    maps.global[2] = action(ButtonAction::kSensitivityUp);
    maps.global[3] = action(ButtonAction::kSensitivityDown);
    maps.global[4] = action(ButtonAction::kTranslationToggle);
    maps.global[5] = action(ButtonAction::kRotationToggle);
    maps.global[6] = action(ButtonAction::kDominantAxisToggle);
    ButtonProfile blender{"blender*", maps.global};
    blender.buttons[0] = chord({kKeypad1}, "KP_1");
    blender.buttons[1] = ButtonBinding{};
    ButtonProfile freecad{"FreeCAD", maps.global};
    freecad.buttons[0] = chord({kControlL, kAltL}, "ctrl+alt");
    maps.profiles = {blender, freecad};
    options.profiles = {{"blender*", options.shaping}, {"FreeCAD", options.shaping}};
    return options;
  }

  // Posts the button set `buttons` with the axes at rest, a millisecond after the last.
  void buttons(std::uint32_t set) { postAt(driverEvent(0, 0, 0, 0, 0, 0, set), next()); }
  void motion(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t a, std::int32_t b,
              std::int32_t c) {
    postAt(driverEvent(x, y, z, a, b, c), next());
  }
  milliseconds next() { return milliseconds(++step_); }

 private:
  int step_ = 0;
};

TEST_F(ButtonServingTest, ChordsGoToTheDesktopClientInOrderAndTheRestToTheApplications) {
  startServer(buttonOptions());
  DesktopClient desktop(socketPath());
  ASSERT_EQ(desktop.attach(), (std::pair{1, wire::kSuccess}));
  SpnavClient application(socketPath());
  ASSERT_TRUE(application.opened());
  ASSERT_TRUE(testing::waitUntil([&] { return server().stats().clients == 2; }));

  buttons(0x001);  // 1 down: ctrl+z
  buttons(0x081);  // 8 down, the applications'
  buttons(0x083);  // 2 down: shift
  buttons(0x082);  // 1 up
  buttons(0x002);  // 8 up
  buttons(0x000);  // 2 up
  motion(10, 20, 30, 4, 5, 6);

  EXPECT_EQ(desktop.records(4), (Strings{"chord press 0 ffe3 7a", "chord press 1 ffe1",
                                         "chord release 0 ffe3 7a", "chord release 1 ffe1"}));
  EXPECT_EQ(application.receive(3, false),
            (Strings{"press 7", "release 7", "motion 10 20 30 4 5 6"}));
  EXPECT_TRUE(desktop.silentFor(milliseconds(100))) << "the desktop client gets no motion";
  EXPECT_TRUE(application.silentFor(milliseconds(100)));
}

TEST_F(ButtonServingTest, TheFocusedApplicationsProfileChoosesTheMapAndReleasesGoWherePressesWent) {
  startServer(buttonOptions());
  DesktopClient desktop(socketPath());
  ASSERT_EQ(desktop.attach(), (std::pair{1, wire::kSuccess}));
  SpnavClient application(socketPath());
  ASSERT_TRUE(application.opened());
  ASSERT_TRUE(testing::waitUntil([&] { return server().stats().clients == 2; }));

  struct Step {
    const char* focus;  // sent before the buttons when not null
    int matched;
    std::uint32_t buttons;
    Strings desktop;
    Strings application;
  };
  const std::vector<Step> steps{
      {"blender\nBlender", 1, 0x1, {"chord press 0 ffb1"}, {}},
      // The press went to Blender's keys: so does the release, with FreeCAD in front now.
      {"python3\nFreeCAD", 1, 0x0, {"chord release 0 ffb1"}, {}},
      {nullptr, 0, 0x1, {"chord press 0 ffe3 ffe9"}, {}},
      {"blender-4.1\n", 1, 0x3, {}, {"press 1"}},
      {"\n", 0, 0x2, {"chord release 0 ffe3 ffe9"}, {}},
      {nullptr, 0, 0x0, {}, {"release 1"}},
      {nullptr, 0, 0x2, {"chord press 1 ffe1"}, {}},
      {"xterm\nXTerm", 0, 0x0, {"chord release 1 ffe1"}, {}},
      // A chord pressed and released alone, then with another: both go down together, come up
      // together, and one comes up while the other is held.
      {nullptr, 0, 0x1, {"chord press 0 ffe3 7a"}, {}},
      {nullptr, 0, 0x0, {"chord release 0 ffe3 7a"}, {}},
      {nullptr, 0, 0x3, {"chord press 0 ffe3 7a", "chord press 1 ffe1"}, {}},
      {nullptr, 0, 0x0, {"chord release 0 ffe3 7a", "chord release 1 ffe1"}, {}},
      {nullptr, 0, 0x3, {"chord press 0 ffe3 7a", "chord press 1 ffe1"}, {}},
      {nullptr, 0, 0x2, {"chord release 0 ffe3 7a"}, {}},
      {nullptr, 0, 0x3, {"chord press 0 ffe3 7a"}, {}},
      {nullptr, 0, 0x1, {"chord release 1 ffe1"}, {}},
      {nullptr, 0, 0x0, {"chord release 0 ffe3 7a"}, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.focus != nullptr) {
      EXPECT_EQ(desktop.focus(step.focus), step.matched);
    }
    buttons(step.buttons);
    EXPECT_EQ(desktop.records(step.desktop.size()), step.desktop);
    EXPECT_EQ(application.receive(step.application.size(), false), step.application);
  }
  EXPECT_TRUE(desktop.silentFor(milliseconds(100)));
  EXPECT_TRUE(application.silentFor(milliseconds(100)));
}

TEST_F(ButtonServingTest, EachServerActionChangesWhatApplicationsReceive) {
  struct Case {
    int button;  // 0-11
    Strings received;
    const char* logged;
  };
  const std::vector<Case> cases{
      {2,
       {"motion 110 220 -330 44 55 -66"},
       "button 3: sensitivity of [serve] 1.1 (was 1), until the configuration is read again"},
      {3,
       {"motion 90 180 -270 36 45 -54"},
       "button 4: sensitivity of [serve] 0.9 (was 1), until the configuration is read again"},
      {4, {"motion 0 0 0 40 50 -60"}, "button 5: translations off for every client"},
      {5, {"motion 100 200 -300 0 0 0"}, "button 6: rotations off for every client"},
      {6, {"motion 0 0 -300 0 0 -60"}, "button 7: dominant axis only on for every client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    startServer(buttonOptions());
    SpnavClient application(socketPath());
    ASSERT_TRUE(application.opened());
    ASSERT_TRUE(testing::waitUntil([&] { return server().stats().clients == 1; }));
    buttons(1u << c.button);
    buttons(0);
    // An action is in force for the records after the press's round.
    ASSERT_TRUE(testing::waitUntil([&] { return logHas(c.logged); }));
    motion(100, 200, -300, 40, 50, -60);
    EXPECT_EQ(application.receive(c.received.size(), false), c.received)
        << "and the action's button reaches no application";
    std::size_t count = 0;
    for (const std::string& line : logLines()) {
      count += line.find("button " + std::to_string(c.button + 1) + ":") != std::string::npos;
    }
    EXPECT_EQ(count, 1u);
    server().stop();
  }
}

TEST_F(ButtonServingTest,
       HeldChordsAreReleasedWhenTheDeviceIsLostTheClientReplacedAndTheServerStops) {
  startServer(buttonOptions());
  DesktopClient first(socketPath());
  ASSERT_EQ(first.attach(), (std::pair{1, wire::kSuccess}));
  SpnavClient application(socketPath());
  ASSERT_TRUE(application.opened());
  ASSERT_TRUE(testing::waitUntil([&] { return server().stats().clients == 2; }));

  buttons(0x81);
  EXPECT_EQ(first.records(1), Strings{"chord press 0 ffe3 7a"});
  server().releaseButtons();
  EXPECT_EQ(first.records(1), Strings{"chord release 0 ffe3 7a"});
  EXPECT_EQ(application.receive(2, false), (Strings{"press 7", "release 7"}));

  buttons(0x2);
  EXPECT_EQ(first.records(1), Strings{"chord press 1 ffe1"});
  DesktopClient second(socketPath());
  ASSERT_EQ(second.attach(), (std::pair{1, wire::kSuccess}));
  EXPECT_EQ(first.records(1), Strings{"chord release 1 ffe1"}) << "released before the new one";
  buttons(0x0);
  buttons(0x1);
  EXPECT_EQ(second.records(1), Strings{"chord press 0 ffe3 7a"})
      << "the release of a chord already released goes nowhere";
  EXPECT_TRUE(first.silentFor(milliseconds(100))) << "the client replaced gets nothing more";

  server().stop();
  EXPECT_EQ(second.records(1), Strings{"chord release 0 ffe3 7a"});
  EXPECT_TRUE(second.raw().waitForEnd());
}

TEST_F(ButtonServingTest, ATuningClientSeesEveryButtonAndTheSwitchesInForce) {
  startServer(buttonOptions());
  RawClient tuner(socketPath());
  ASSERT_EQ(tuner.negotiate(), 1);
  ASSERT_TRUE(sendString(tuner, wire::kTuneWatch, ""));
  ASSERT_TRUE(testing::waitUntil([&] { return server().stats().clients == 1; }));

  buttons(0x10);  // 5: translation-toggle
  buttons(0x00);
  buttons(0x80);  // 8: the applications'
  EXPECT_EQ(recordsOf(tuner, 4),
            (Strings{"device press 4", "device release 4", "device press 7", "press 7"}));
  const auto global = tuner.request(wire::kTuneGetGlobal);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->data[3], wire::kSwitchTranslationsOff);
}

}  // namespace
}  // namespace spcball::spnav
