// `spcball desktop` on a virtual X server with openbox, against a server the test drives: the
// keys an X client gets for each chord, the focus the server is told as windows are activated,
// and no key left down however the desktop part or its server ends.
#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridges/spnav/protocol.h"
#include "tests/desktop/desktop_fixture.h"
#include "tests/desktop/fake_server.h"
#include "tests/tools/process.h"

namespace spcball::desktop::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using tools::testing::Process;

// Puts the test in the server's place: the fixture listens on a socket in the runtime folder,
// startDesktop runs the real program against it, and tests send chords through server_ and read
// the result from a recorder or from the X server. The recorder shows the order of the keys,
// session_->keysDown() what is held at that moment.
class DesktopOnX : public DesktopSessionTest {
 protected:
  void SetUp() override { start(true); }

  // Separate from SetUp so that a derived fixture can choose a session without a window manager.
  void start(bool windowManager) {
    startSession(windowManager);
    // A skip inside startSession does not stop this function, so it is checked here before the
    // server is made.
    if (IsSkipped()) {
      return;
    }
    // Made before any desktop process starts, so that the socket is there when the process
    // connects.
    server_ = std::make_unique<FakeServer>(socketPath());
  }

  std::string socketPath() const { return runtimeFolder() + "/spnav.sock"; }

  // spcball desktop, attached to the test's server, its first focus read.
  std::unique_ptr<Process> startDesktop(std::vector<std::string> options = {}) {
    std::vector<std::string> arguments{SPCBALL_BINARY, "desktop", "--socket", socketPath()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    auto desktop = std::make_unique<Process>(arguments);
    // The steps follow the order of the exchange: the connection, the first focus, then the
    // message on standard error. Reading the first focus here also takes it out of the way of
    // focusBecomes, which then sees only later ones.
    EXPECT_TRUE(server_->acceptDesktop(kLimit)) << desktop->err();
    firstFocus_ = server_->nextFocus(kLimit);
    EXPECT_TRUE(firstFocus_.has_value()) << desktop->err();
    EXPECT_TRUE(desktop->waitFor(
        [&] { return desktop->err().find("attached to the server") != std::string::npos; }, kLimit))
        << desktop->err();
    return desktop;
  }

  // Whether the server is told `focus` within the limit. A window manager may say that no
  // window is active for a moment between two windows, and the server is told that too.
  bool focusBecomes(const std::string& focus) {
    // The deadline is checked only between reads, and each read has a full kLimit of its own, so a
    // failing call can take nearly twice kLimit. Values that do not match are used up and cannot
    // be waited for afterwards.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto told = server_->nextFocus(kLimit);
      if (!told || *told == focus) {
        return told.has_value();
      }
    }
    return false;
  }

  std::unique_ptr<FakeServer> server_;
  // Set anew by each startDesktop. No value means that no focus came in time; an empty string is a
  // focus that was told as unknown.
  std::optional<std::string> firstFocus_;
};

// `keys` is what the server sends, `names` what the recorder and keysDown() report for it. They
// can differ: XK_KP_1 comes back as KP_End, the other symbol of the same key.
struct ChordCase {
  std::string name;
  std::vector<std::uint32_t> keys;
  std::vector<std::string> names;
};

TEST_F(DesktopOnX, EachChordIsHeldAsLongAsItsButtonModifiersFirstAndLast) {
  const ChordCase cases[] = {
      {"shift", {XK_Shift_L}, {"Shift_L"}},
      {"ctrl+z", {XK_Control_L, XK_z}, {"Control_L", "z"}},
      {"KP_1", {XK_KP_1}, {"KP_End"}},
      {"ctrl+alt+shift+F5",
       {XK_Control_L, XK_Alt_L, XK_Shift_L, XK_F5},
       {"Control_L", "Alt_L", "Shift_L", "F5"}},
      {"Escape", {XK_Escape}, {"Escape"}},
      {"super+Tab", {XK_Super_L, XK_Tab}, {"Super_L", "Tab"}},
  };
  auto recorder = startRecorder("key_recorder", "Recorder");
  auto desktop = startDesktop();
  EXPECT_THAT(desktop->err(),
              HasSubstr("keys go to the X display " + session_->display() + " through XTEST"));
  // Recorder lines used up by earlier chords. Each chord adds two lines per key: 2 after "shift",
  // 6 after "ctrl+z", 8 after "KP_1".
  std::size_t seen = 0;
  for (const ChordCase& chord : cases) {
    SCOPED_TRACE(chord.name);
    ASSERT_TRUE(server_->sendChord(true, 4, chord.keys));
    std::vector<std::string> pressed;
    for (const std::string& name : chord.names) {
      pressed.push_back("press " + name);
    }
    // Waiting for the press lines first makes the look at the X server's state below meaningful:
    // by then the keys have gone through it.
    EXPECT_THAT(keyLines(*recorder, seen, pressed.size()), ElementsAreArray(pressed));
    // Down while the button is: the X server has every key of the chord down, and nothing else.
    EXPECT_EQ(session_->keysDown(), std::set<std::string>(chord.names.begin(), chord.names.end()));
    ASSERT_TRUE(server_->sendChord(false, 4, chord.keys));
    std::vector<std::string> both = pressed;
    // The releases mirror the presses: for ctrl+z the four lines are press Control_L, press z,
    // release z, release Control_L.
    for (auto name = chord.names.rbegin(); name != chord.names.rend(); ++name) {
      both.push_back("release " + *name);
    }
    // Reads again from the chord's first line, so a key repeated or released in between would
    // break the match.
    EXPECT_THAT(keyLines(*recorder, seen, both.size()), ElementsAreArray(both));
    seen += both.size();
    EXPECT_THAT(session_->keysDown(), IsEmpty());
  }
}

TEST_F(DesktopOnX, OverlappingChordsShareTheirModifierAndKeysWithoutAKeyAreLeftOut) {
  // Key code 0 means that no key has the symbol. If the keyboard map had one, the test would no
  // longer cover a key that is left out.
  ASSERT_EQ(session_->keyCodeOf(XK_Thai_kokai), 0) << "the test needs a keysym with no key";
  auto recorder = startRecorder("key_recorder", "Recorder");
  auto desktop = startDesktop();
  ASSERT_TRUE(server_->sendChord(true, 0, {XK_Shift_L}));
  ASSERT_TRUE(server_->sendChord(true, 1, {XK_Shift_L, XK_Thai_kokai, XK_a}));
  // Button 1 still holds Shift, so this release must not produce a line. The eight lines compared
  // below would show one between "press a" and "release a".
  ASSERT_TRUE(server_->sendChord(false, 0, {XK_Shift_L}));
  EXPECT_THAT(keyLines(*recorder, 0, 2), ElementsAre("press Shift_L", "press a"));
  EXPECT_EQ(session_->keysDown(), (std::set<std::string>{"Shift_L", "a"}));
  ASSERT_TRUE(server_->sendChord(false, 1, {XK_Shift_L, XK_Thai_kokai, XK_a}));
  // The second press with the same untypable symbol is what puts the "said once" check at the end
  // to the test.
  ASSERT_TRUE(server_->sendChord(true, 1, {XK_Shift_L, XK_Thai_kokai, XK_a}));
  ASSERT_TRUE(server_->sendChord(false, 1, {XK_Shift_L, XK_Thai_kokai, XK_a}));
  EXPECT_THAT(keyLines(*recorder, 0, 8),
              ElementsAre("press Shift_L", "press a", "release a", "release Shift_L",
                          "press Shift_L", "press a", "release a", "release Shift_L"));
  EXPECT_TRUE(said(*desktop, "no key of the X keyboard map types Thai_kokai"));
  // Counted only after the second chord's lines have come, when both presses have been handled.
  EXPECT_EQ(occurrences(desktop->err(), "no key of the X keyboard map types Thai_kokai"), 1u)
      << desktop->err();
}

TEST_F(DesktopOnX, TheServerIsToldTheProgramAndClassOfTheActiveWindow) {
  // Names longer than the kernel keeps of a program's name (15 characters).
  auto alpha = startRecorder("key-recorder-alpha", "Alpha");
  auto desktop = startDesktop();
  // The recorder was active before the desktop part started, so it is the first focus. A name cut
  // at 15 characters would read "key-recorder-al" here.
  EXPECT_EQ(firstFocus_, "key-recorder-alpha\nAlpha");
  auto beta = startRecorder("key-recorder-beta", "Beta");
  // startRecorder activates the new window itself, which is the change of focus awaited here.
  EXPECT_TRUE(focusBecomes("key-recorder-beta\nBeta"));

  ASSERT_TRUE(server_->sendChord(true, 2, {XK_b}));
  ASSERT_TRUE(server_->sendChord(false, 2, {XK_b}));
  EXPECT_THAT(keyLines(*beta, 0, 2), ElementsAre("press b", "release b"));

  activate("key-recorder-alpha");
  // The focus has to have moved before the chord is sent, since the keys go to whichever window is
  // active.
  EXPECT_TRUE(focusBecomes("key-recorder-alpha\nAlpha"));
  ASSERT_TRUE(server_->sendChord(true, 2, {XK_a}));
  ASSERT_TRUE(server_->sendChord(false, 2, {XK_a}));
  EXPECT_THAT(keyLines(*alpha, 0, 2), ElementsAre("press a", "release a"));
  // Still only beta's own two lines: alpha's chord did not reach it.
  EXPECT_THAT(keyLines(*beta, 0, 2), ElementsAre("press b", "release b"));

  // No window left to be active: the focus is unknown.
  alpha.reset();
  beta.reset();
  // The focus may pass to the remaining window as the first one closes; focusBecomes reads past
  // that.
  EXPECT_TRUE(focusBecomes(""));
}

// How a held chord's keys are lost: each must leave no key down.
enum class Ending { kServerGoes, kTerminated, kInterrupted, kHungUp, kKilledAndStartedAgain };

// `name` becomes part of the test's name, so it may hold only letters and digits; PrintTo shows it
// in place of the raw bytes.
struct EndingCase {
  std::string name;
  Ending ending;
  friend void PrintTo(const EndingCase& each, std::ostream* out) { *out << each.name; }
};

// DesktopOnX already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class HeldKeys : public DesktopOnX, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(HeldKeys, AreReleasedWhenTheirHolderGoes) {
  auto recorder = startRecorder("key_recorder", "Recorder");
  auto desktop = startDesktop();
  ASSERT_TRUE(server_->sendChord(true, 0, {XK_Control_L, XK_Shift_L}));
  ASSERT_TRUE(server_->sendChord(true, 1, {XK_Alt_L, XK_x}));
  // All four presses must have arrived before the ending is set off, or there would be nothing
  // held to lose.
  ASSERT_EQ(keyLines(*recorder, 0, 4).size(), 4u);
  ASSERT_EQ(session_->keysDown(), (std::set<std::string>{"Control_L", "Shift_L", "Alt_L", "x"}));
  switch (GetParam().ending) {
    case Ending::kServerGoes:
      server_->dropClient();
      EXPECT_TRUE(waitUntilNoKeyDown());
      // Skips the four press lines. The chord pressed last goes up first, and each chord in
      // reverse: button 1's x and Alt_L, then button 0's Shift_L and Control_L.
      EXPECT_THAT(keyLines(*recorder, 4, 4), ElementsAre("release x", "release Alt_L",
                                                         "release Shift_L", "release Control_L"));
      // The server back: the desktop part attaches again, with the focus.
      EXPECT_TRUE(server_->acceptDesktop(kLimit)) << desktop->err();
      // The active window has not changed, yet the focus is told again, because it belongs to the
      // new connection.
      EXPECT_EQ(server_->nextFocus(kLimit), "key_recorder\nRecorder");
      EXPECT_TRUE(said(*desktop, "the server went away; the keys it held are released"))
          << desktop->err();
      break;
    case Ending::kTerminated:
    case Ending::kInterrupted:
    case Ending::kHungUp:
      desktop->signal(GetParam().ending == Ending::kTerminated    ? SIGTERM
                      : GetParam().ending == Ending::kInterrupted ? SIGINT
                                                                  : SIGHUP);
      EXPECT_EQ(desktop->wait(kLimit), 0) << desktop->err();
      // Checked without a wait, unlike the other endings: the keys must be up by the time the
      // process has exited.
      EXPECT_THAT(session_->keysDown(), IsEmpty());
      break;
    case Ending::kKilledAndStartedAgain: {
      desktop->signal(SIGKILL);
      // A process ended by a signal is reported as 128 plus the signal's number, here 137.
      EXPECT_EQ(desktop->wait(kLimit), 128 + SIGKILL);
      // No process can answer a SIGKILL: its keys stay down until the next start.
      EXPECT_EQ(session_->keysDown().size(), 4u);
      // The new run attaches to the same server, which sends it no chord, so the keys that go up
      // are those the killed run left.
      auto again = startDesktop();
      EXPECT_TRUE(waitUntilNoKeyDown()) << again->err();
      EXPECT_TRUE(said(*again, "released the keys an earlier run left down: ")) << again->err();
      for (const char* key : {"Control_L", "Shift_L", "Alt_L", "x"}) {
        EXPECT_THAT(again->err(), HasSubstr(key));
      }
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, HeldKeys,
                         ::testing::Values(EndingCase{"ServerGoes", Ending::kServerGoes},
                                           EndingCase{"Sigterm", Ending::kTerminated},
                                           EndingCase{"Sigint", Ending::kInterrupted},
                                           EndingCase{"Sighup", Ending::kHungUp},
                                           EndingCase{"SigkillThenStart",
                                                      Ending::kKilledAndStartedAgain}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DesktopOnX, TheSessionsEndStopsIt) {
  auto desktop = startDesktop();
  session_->stop();
  // The end of the X session counts as a normal end, so the exit status is 0.
  EXPECT_EQ(desktop->wait(kLimit), 0) << desktop->err();
  EXPECT_THAT(desktop->err(), HasSubstr("went away: the session ended"));
}

TEST_F(DesktopOnX, OneRunsAtATimeAndTheAutostartLeavesItBe) {
  auto desktop = startDesktop();
  // startDesktop returned only once the first run was attached, so the second one is sure to find
  // it running.
  Process second({SPCBALL_BINARY, "desktop", "--socket", socketPath()});
  EXPECT_EQ(second.wait(kLimit), 1);
  EXPECT_THAT(second.err(), HasSubstr("it already runs in this session (process " +
                                      std::to_string(desktop->pid()) + ")"));
  Process autostart({SPCBALL_BINARY, "desktop", "--if-not-running", "--socket", socketPath()});
  EXPECT_EQ(autostart.wait(kLimit), 0);
  // With --if-not-running, finding another run is a success and nothing is printed, where the
  // plain start above exits with 1 and names the process.
  EXPECT_EQ(autostart.err(), "");
}

TEST_F(DesktopOnX, TheServerThatRefusesEndsIt) {
  // Started directly, because startDesktop expects a first focus and the "attached" message, and a
  // refused client is to exit instead.
  Process desktop({SPCBALL_BINARY, "desktop", "--socket", socketPath()});
  ASSERT_TRUE(server_->acceptDesktop(kLimit, spnav::wire::kNotPermitted));
  EXPECT_EQ(desktop.wait(kLimit), 1);
  EXPECT_THAT(desktop.err(), HasSubstr("does not let this user take the buttons' keys"));
}

class DesktopWithoutWindowManager : public DesktopOnX {
 protected:
  // Replaces the base SetUp rather than adding to it, so only one session and one server are made.
  void SetUp() override { start(false); }
};

TEST_F(DesktopWithoutWindowManager, SaysOnceThatTheFocusCannotBeKnown) {
  auto desktop = startDesktop();
  // The focus is still sent, as an empty string, so startDesktop's wait for a first focus holds
  // without a window manager too.
  EXPECT_EQ(firstFocus_, "");
  EXPECT_EQ(occurrences(desktop->err(), "the application in focus cannot be known"), 1u)
      << desktop->err();
  EXPECT_THAT(desktop->err(), HasSubstr("the buttons of [serve.buttons] apply"));
}

}  // namespace
}  // namespace spcball::desktop::testing
