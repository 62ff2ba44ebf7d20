/*
 * Plays timed device events through an EventTranslator and compares the records it produces, as
 * text, with the expected ones. Each play() keeps one translator for all its steps, so a step's
 * result depends on the axes, buttons and last motion time left by the steps before it. Reordering
 * steps therefore changes what is tested.
 */
#include "bridges/spnav/translator.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/serve/harness.h"

namespace spcball::spnav {
namespace {

using std::chrono::milliseconds;
using testing::driverEvent;

// `at` counts from the common origin and not from the previous step.
struct Step {
  SpcballEvent event;
  milliseconds at;
  std::vector<std::string> records;
};

std::string describe(const DeviceRecord& record) {
  switch (record.kind) {
    case DeviceRecord::Kind::kMotion: {
      std::string text = "motion";
      for (const std::int32_t value : record.axes) {
        text += " " + std::to_string(value);
      }
      return text + " " + std::to_string(record.periodMs);
    }
    case DeviceRecord::Kind::kPress:
      return "press " + std::to_string(record.button);
    case DeviceRecord::Kind::kRelease:
      return "release " + std::to_string(record.button);
  }
  // Reached only if `kind` holds none of the three values; the text then matches no expectation.
  return "?";
}

void play(const std::vector<Step>& steps) {
  EventTranslator translator;
  // An origin away from the clock's epoch keeps a step at 0 ms distinct from a default time_point.
  const auto origin = EventTranslator::Clock::time_point{} + std::chrono::hours(1);
  int index = 0;
  for (const Step& step : steps) {
    std::array<DeviceRecord, kMostRecordsPerEvent> out;
    const std::size_t count = translator.translate(step.event, origin + step.at, out);
    std::vector<std::string> produced;
    for (std::size_t i = 0; i < count; ++i) {
      // Only the first `count` entries of `out` belong to this event.
      produced.push_back(describe(out[i]));
    }
    EXPECT_EQ(produced, step.records) << "step " << index;
    ++index;
  }
}

// The first motion has no predecessor and reports 0. After that the period is the difference of
// the times, such as 136 - 120 = 16.
TEST(EventTranslator, MotionCarriesTheAxesAndTheMillisecondsSinceThePreviousMotion) {
  play({
      {driverEvent(1, 2, 3, 4, 5, 6), milliseconds(100), {"motion 1 2 3 4 5 6 0"}},
      {driverEvent(-7, 0, 0, 0, 0, 9), milliseconds(120), {"motion -7 0 0 0 0 9 20"}},
      // A steady deflection keeps moving the view: the same values again are motion again.
      {driverEvent(-7, 0, 0, 0, 0, 9), milliseconds(136), {"motion -7 0 0 0 0 9 16"}},
      {driverEvent(0, 0, 0, 0, 0, 0), milliseconds(1136), {"motion 0 0 0 0 0 0 1000"}},
  });
}

// Going from 0x001 to 0x802 clears bit 0 and sets bits 1 and 11, hence one release and two
// presses. The next motion reports 30 - 10 = 20, since the button event at 20 was no motion. In
// 0xf800, bit 11 is already held and bits 12 to 15 are ignored.
TEST(EventTranslator, ButtonChangesBecomePressesAndReleasesWithoutRepeatingTheAxes) {
  play({
      // A button packet at rest: no motion before the press.
      {driverEvent(0, 0, 0, 0, 0, 0, 0x001), milliseconds(0), {"press 0"}},
      {driverEvent(50, 0, 0, 0, 0, 0, 0x001), milliseconds(10), {"motion 50 0 0 0 0 0 0"}},
      // The button packet repeats the last axes: only the button changes reach the client,
      // in ascending order, and the period still counts from the last motion.
      {driverEvent(50, 0, 0, 0, 0, 0, 0x802),
       milliseconds(20),
       {"release 0", "press 1", "press 11"}},
      {driverEvent(60, 0, 0, 0, 0, 0, 0x800),
       milliseconds(30),
       {"motion 60 0 0 0 0 0 20", "release 1"}},
      // Bits beyond the twelve buttons are not buttons.
      {driverEvent(60, 0, 0, 0, 0, 0, 0xf800), milliseconds(40), {"motion 60 0 0 0 0 0 10"}},
      {driverEvent(60, 0, 0, 0, 0, 0, 0), milliseconds(50), {"release 11"}},
  });
}

// The motion at 50 reports 0 because the button events before it do not count as motion. The one
// at 40 comes earlier than its predecessor and reports 0, not -10.
TEST(EventTranslator, AllTwelveButtonsAtOnceAndATimeThatGoesBack) {
  std::vector<std::string> presses;
  std::vector<std::string> releases;
  for (int button = 0; button < kButtonCount; ++button) {
    presses.push_back("press " + std::to_string(button));
    releases.push_back("release " + std::to_string(button));
  }
  play({
      {driverEvent(0, 0, 0, 0, 0, 0, 0xfff), milliseconds(0), presses},
      {driverEvent(0, 0, 0, 0, 0, 0, 0), milliseconds(5), releases},
      {driverEvent(1, 0, 0, 0, 0, 0), milliseconds(50), {"motion 1 0 0 0 0 0 0"}},
      {driverEvent(2, 0, 0, 0, 0, 0), milliseconds(40), {"motion 2 0 0 0 0 0 0"}},
  });
}

}  // namespace
}  // namespace spcball::spnav
