/*
 * Pins down the arithmetic that turns one sample of six device axes into the sample a client gets,
 * and the settings that are refused before that arithmetic runs. The tables build each Shaping
 * from the defaults through with(), pass it to shapingError() first and then compare shape()'s
 * result with six expected values. The first table covers dead zone, inversion, frame,
 * sensitivities and axis map, the second adds the full scale. The last test feeds values at and
 * beyond the limits to shapingError() and isValidSensitivity().
 */
#include "bridges/spnav/shaping.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace spcball::spnav {
namespace {

// The lowest 32-bit value has no positive counterpart, so negating it is where an unguarded
// inversion would overflow. The cases expect it to become kHighest instead.
constexpr std::int32_t kLowest = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kHighest = std::numeric_limits<std::int32_t>::max();

// `in` is ordered by device axis and `out` by output axis, so the two orders differ once a case
// sets axisMap. `clientSensitivity` is kept apart from the Shaping because shape() takes it as an
// argument of its own.
struct ShapeCase {
  const char* what;
  Shaping shaping;
  float clientSensitivity;
  Axes in;
  Axes out;
};

// Takes a plain function pointer, so only lambdas without captures fit. Each case lists just what
// differs from a default Shaping, which the identity cases show to leave values unchanged.
Shaping with(void (*change)(Shaping&)) {
  Shaping shaping;
  change(shaping);
  return shaping;
}

TEST(Shaping, ShapesEachAxisThroughDeadZoneInversionScaleAndMap) {
  const ShapeCase cases[] = {
      {"identity", Shaping{}, 1.0f, {1, -2, 3, -4, 5, -6}, {1, -2, 3, -4, 5, -6}},
      {"identity keeps the extremes",
       Shaping{},
       1.0f,
       {kLowest, kHighest, 0, 0, 0, 0},
       {kLowest, kHighest, 0, 0, 0, 0}},
      {"dead zone: at most the zone is 0, beyond it the value stays",
       with([](Shaping& s) { s.deadZone = {10, 10, 10, 0, 0, 0}; }),
       1.0f,
       {10, -10, 11, 1, -1, 0},
       {0, 0, 11, 1, -1, 0}},
      {"inversion",
       with([](Shaping& s) { s.invert = {true, false, false, false, false, true}; }),
       1.0f,
       {100, 100, 100, 100, 100, -100},
       {-100, 100, 100, 100, 100, 100}},
      {"inverting the lowest value saturates",
       with([](Shaping& s) { s.invert[0] = true; }),
       1.0f,
       {kLowest, 0, 0, 0, 0, 0},
       {kHighest, 0, 0, 0, 0, 0}},
      {"dead zone applies before inversion",
       with([](Shaping& s) {
         // The value 50 lies exactly on the zone and becomes 0, and inverting 0 leaves 0.
         s.deadZone[1] = 50;
         s.invert[1] = true;
       }),
       1.0f,
       {0, 50, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0}},
      {"global, axis and client sensitivities multiply, rounding to nearest",
       with([](Shaping& s) {
         // The three factors multiply before one rounding: x is 101 * 2 * 1 * 0.5 = 101, y is 3 *
         // 2 * 0.5 * 0.5 = 1.5 and gives 2, and the last axis is 10 * 2 * 0.25 * 0.5 = 2.5 and
         // gives 3. Rounding halves to even would give 2 there.
         s.sensitivity = 2.0f;
         s.axisSensitivity = {1.0f, 0.5f, 1.0f, 1.0f, 1.0f, 0.25f};
       }),
       0.5f,
       {101, 3, -3, 7, 0, 10},
       {101, 2, -3, 7, 0, 3}},
      {"scaling saturates",
       with([](Shaping& s) { s.sensitivity = 1024.0f; }),
       1024.0f,
       {10000, -10000, 0, 0, 0, 0},
       {kHighest, kLowest, 0, 0, 0, 0}},
      {"map: y and z swap, c goes nowhere, rz stays 0",
       with([](Shaping& s) { s.axisMap = {0, 2, 1, 3, 4, kNoAxis}; }),
       1.0f,
       {1, 2, 3, 4, 5, 6},
       {1, 3, 2, 4, 5, 0}},
      {"map after dead zone, inversion and scale of the device axis",
       with([](Shaping& s) {
         // axisMap is indexed by device axis and holds the output axis. Device x is 30, passes the
         // zone of 5, becomes -30, then -60, and lands on output 5. Device c is 4 and lands on
         // output 0 untouched by x's settings.
         s.axisMap = {5, 1, 2, 3, 4, 0};
         s.deadZone[0] = 5;
         s.invert[0] = true;
         s.axisSensitivity[0] = 2.0f;
       }),
       1.0f,
       {30, 0, 0, 0, 0, 4},
       {4, 0, 0, 0, 0, -60}},
      {"the applications' frame: z and c change sign",
       with([](Shaping& s) { s.frame = Frame::kApplication; }),
       1.0f,
       {1, -2, 3, -4, 5, -6},
       {1, -2, -3, -4, 5, 6}},
      {"inversion on top of the applications' frame",
       with([](Shaping& s) {
         // The two sign changes cancel on z and c: 3 becomes -3 and then 3 again. On y, which the
         // frame leaves alone, only the inversion acts, so -2 becomes 2.
         s.frame = Frame::kApplication;
         s.invert = {false, true, true, false, false, true};
       }),
       1.0f,
       {1, -2, 3, -4, 5, -6},
       {1, 2, 3, -4, 5, -6}},
      {"the frame turns the device's axis, before the map",
       with([](Shaping& s) {
         // Device z turns from 3 to -3 and goes to output 5, while device c turns from 6 to -6 and
         // goes to output 2.
         s.frame = Frame::kApplication;
         s.axisMap = {0, 1, 5, 3, 4, 2};
       }),
       1.0f,
       {0, 0, 3, 0, 0, 6},
       {0, 0, -6, 0, 0, -3}},
  };
  for (const ShapeCase& c : cases) {
    // Only settings that shapingError() accepts reach shape() here. A refused one ends the whole
    // test, so later cases do not run.
    ASSERT_EQ(shapingError(c.shaping), std::nullopt) << c.what;
    EXPECT_EQ(shape(c.in, c.shaping, c.clientSensitivity), c.out) << c.what;
  }
}

// The device's full deflection is +-10000 on x, y, z and +-5000 on a, b, c.
TEST(Shaping, FullScaleMapsTheDevicesFullDeflectionAndTheSensitivitiesMultiplyOnTop) {
  const Axes full{10000, -10000, 10000, 5000, -5000, 5000};
  // Each axis is scaled by its own full deflection. For the case in between, x is 5000 * 350 /
  // 10000 = 175 and y is 3.5, rounded to 4, while a is 2500 * 350 / 5000 = 175 and c is -0.49,
  // rounded to 0.
  const ShapeCase cases[] = {
      {"350 at full deflection on every axis",
       with([](Shaping& s) { s.fullScale = kApplicationFullScale; }),
       1.0f,
       full,
       {350, -350, 350, 350, -350, 350}},
      {"in between, rounded to nearest",
       with([](Shaping& s) { s.fullScale = kApplicationFullScale; }),
       1.0f,
       {5000, 100, -15, 2500, 50, -7},
       {175, 4, -1, 175, 4, 0}},
      {"another full scale",
       with([](Shaping& s) { s.fullScale = 1000; }),
       1.0f,
       full,
       {1000, -1000, 1000, 1000, -1000, 1000}},
      {"sensitivities on top of the full scale",
       with([](Shaping& s) {
         // The global 2 and the client's 0.5 cancel, so full deflection stays at 350. Axis a is
         // halved once more, to 175.
         s.fullScale = kApplicationFullScale;
         s.sensitivity = 2.0f;
         s.axisSensitivity[3] = 0.5f;
       }),
       0.5f,
       full,
       {350, -350, 350, 175, -350, 350}},
      {"the dead zone stays in the device's units",
       with([](Shaping& s) {
         // The input of 100 lies exactly on the zone and gives 0. Without the zone it would scale
         // to 3.5 and come out as 4.
         s.fullScale = kApplicationFullScale;
         s.deadZone[0] = 100;
       }),
       1.0f,
       {100, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0}},
      {"the device's own values", with([](Shaping& s) { s.fullScale = kDeviceScale; }), 1.0f, full,
       full},
  };
  for (const ShapeCase& c : cases) {
    ASSERT_EQ(shapingError(c.shaping), std::nullopt) << c.what;
    EXPECT_EQ(shape(c.in, c.shaping, c.clientSensitivity), c.out) << c.what;
  }
}

// Each case spoils one setting of an otherwise default Shaping. `expected` is only a fragment of
// the message, so the wording around it may change as long as the setting and its axis are still
// named.
TEST(Shaping, RefusesWhatIsNotAPreference) {
  // Comparisons with NaN are false, so a check written as "below the lowest or above the highest"
  // would let it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  struct ErrorCase {
    Shaping shaping;
    const char* expected;
  };
  const ErrorCase cases[] = {
      {with([](Shaping& s) { s.sensitivity = std::numeric_limits<float>::quiet_NaN(); }),
       "sensitivity must lie between"},
      {with([](Shaping& s) { s.sensitivity = 0.0f; }), "sensitivity must lie between"},
      {with([](Shaping& s) { s.sensitivity = -1.0f; }), "sensitivity must lie between"},
      {with([](Shaping& s) { s.sensitivity = 1e6f; }), "sensitivity must lie between"},
      {with([](Shaping& s) { s.axisSensitivity[4] = std::numeric_limits<float>::infinity(); }),
       "sensitivity of axis b"},
      {with([](Shaping& s) { s.deadZone[2] = -1; }), "dead zone of axis z"},
      {with([](Shaping& s) { s.fullScale = -350; }), "full scale must lie between 1 and"},
      {with([](Shaping& s) { s.fullScale = kLargestFullScale + 1; }), "full scale must lie"},
      {with([](Shaping& s) { s.deadZone[3] = 40000; }), "dead zone of axis a"},
      {with([](Shaping& s) { s.axisMap[0] = 6; }), "axis x maps to 6"},
      {with([](Shaping& s) { s.axisMap[0] = -2; }), "axis x maps to -2"},
      {with([](Shaping& s) { s.axisMap = {0, 1, 1, 3, 4, 5}; }), "axis z maps to output axis 1"},
  };
  for (const ErrorCase& c : cases) {
    const auto error = shapingError(c.shaping);
    ASSERT_TRUE(error.has_value()) << c.expected;
    EXPECT_NE(error->find(c.expected), std::string::npos) << *error;
  }

  for (const float sensitivity : {nan, infinity, -infinity, 0.0f, -0.5f, 1e-4f, 2000.0f}) {
    EXPECT_FALSE(isValidSensitivity(sensitivity)) << sensitivity;
  }
  // Both limits are themselves valid, so the range is closed at each end.
  for (const float sensitivity : {kLowestSensitivity, 0.1f, 1.0f, 3.5f, kHighestSensitivity}) {
    EXPECT_TRUE(isValidSensitivity(sensitivity)) << sensitivity;
  }
  // Two device axes may share kNoAxis, although two that share a real output axis are refused
  // above.
  Shaping dropsTwoAxes;
  dropsTwoAxes.axisMap = {0, kNoAxis, kNoAxis, 3, 4, 5};
  EXPECT_EQ(shapingError(dropsTwoAxes), std::nullopt);
}

}  // namespace
}  // namespace spcball::spnav
