/*
 * Converts the device's six axis values into the values for one client, and checks and steps the
 * settings that control the conversion. A Shaping has to pass shapingError before it reaches
 * shape, which indexes its output by axisMap without a bounds test and counts on each output
 * having at most one source. No function here keeps state between calls, so a result depends on
 * the arguments alone.
 */
#include "bridges/spnav/shaping.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace spcball::spnav {
namespace {

constexpr std::array<const char*, kAxisCount> kAxisNames{"x", "y", "z", "a", "b", "c"};

// The limits are tested before rounding because a cast from beyond 32 bits would not saturate.
// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int32_t saturate(double value) {
  constexpr double kLowest = std::numeric_limits<std::int32_t>::min();
  constexpr double kHighest = std::numeric_limits<std::int32_t>::max();
  if (value <= kLowest) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (value >= kHighest) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(std::llround(value));
}

}  // namespace

// Both bounds are accepted. Zero and negative values fail, so a sensitivity can neither silence an
// axis nor reverse it; axisMap and invert do that.
bool isValidSensitivity(float sensitivity) {
  return std::isfinite(sensitivity) && sensitivity >= kLowestSensitivity &&
         sensitivity <= kHighestSensitivity;
}

bool flipsIn(Frame frame, int axis) {
  constexpr int kZ = 2;
  constexpr int kC = 5;
  return frame == Frame::kApplication && (axis == kZ || axis == kC);
}

// Stops at the first problem, with the global settings tested before the axes in order.
std::optional<std::string> shapingError(const Shaping& shaping) {
  const std::string range = " must lie between 1/1024 and 1024";
  if (!isValidSensitivity(shaping.sensitivity)) {
    return "sensitivity" + range;
  }
  // kDeviceScale is 0 and so lies outside the range; it has to be let through separately.
  if (shaping.fullScale != kDeviceScale &&
      (shaping.fullScale < 1 || shaping.fullScale > kLargestFullScale)) {
    return "full scale must lie between 1 and " + std::to_string(kLargestFullScale) +
           ", or be the device's own scale";
  }
  std::array<bool, kAxisCount> outputUsed{};
  for (int axis = 0; axis < kAxisCount; ++axis) {
    const std::string name = kAxisNames[axis];
    if (!isValidSensitivity(shaping.axisSensitivity[axis])) {
      return "sensitivity of axis " + name + range;
    }
    if (shaping.deadZone[axis] < 0 || shaping.deadZone[axis] > kLargestDeadZone) {
      return "dead zone of axis " + name + " must lie between 0 and " +
             std::to_string(kLargestDeadZone);
    }
    const int output = shaping.axisMap[axis];
    // Several axes may go nowhere, so kNoAxis skips the duplicate test. The range test below has
    // to come before outputUsed is indexed.
    if (output == kNoAxis) {
      continue;
    }
    if (output < 0 || output >= kAxisCount) {
      return "axis " + name + " maps to " + std::to_string(output) +
             ": output axes are 0 to 5, or -1 for none";
    }
    if (outputUsed[output]) {
      return "axis " + name + " maps to output axis " + std::to_string(output) +
             ", which another axis drives already";
    }
    outputUsed[output] = true;
  }
  return std::nullopt;
}

// With sensitivities of 1, fullScale 350 and the application frame, a z of 5000 becomes -5000,
// then -5000 * 350 / 10000 = -175.
Axes shape(const Axes& device, const Shaping& shaping, float clientSensitivity) {
  Axes shaped{};
  for (int axis = 0; axis < kAxisCount; ++axis) {
    const int output = shaping.axisMap[axis];
    if (output == kNoAxis) {
      continue;
    }
    // 64 bits, so that neither the magnitude nor the inversion of the lowest value overflows.
    std::int64_t value = device[axis];
    // The limit is inclusive and is not subtracted from larger values: with a dead zone of 100,
    // 100 gives 0 but 101 stays 101.
    if (std::llabs(value) <= shaping.deadZone[axis]) {
      value = 0;
    }
    // Two flips cancel out, so the sign changes only when exactly one of invert and the frame asks
    // for it.
    if (shaping.invert[axis] != flipsIn(shaping.frame, axis)) {
      value = -value;
    }
    const double factor = static_cast<double>(shaping.sensitivity) *
                          static_cast<double>(shaping.axisSensitivity[axis]) *
                          static_cast<double>(clientSensitivity);
    double scaled = static_cast<double>(value) * factor;
    if (shaping.fullScale != kDeviceScale) {
      // Multiplied before it is divided, so that a value halfway between two outputs stays
      // exactly halfway and rounds as documented.
      scaled = scaled * shaping.fullScale / kDeviceFullDeflection[axis];
    }
    shaped[output] = saturate(scaled);
  }
  return shaped;
}

// `value` must be positive, as its logarithm is taken. Seven digits recover the decimal behind a
// float: 0.1f is slightly above 0.1 as a double, but prints as 0.1.
double steppedSensitivity(float value, int direction, bool coarse) {
  char written[32];
  std::snprintf(written, sizeof written, "%.7g", static_cast<double>(value));
  const double exact = std::strtod(written, nullptr);
  // Going down from a power of ten has to use the finer grid below it. The small reduction puts 10
  // in the decade of 1, so the step is 0.1 and the result 9.9, while going up from 10 gives 11.
  const double base = direction > 0 ? exact : exact * (1 - 1e-9);
  const double decade = std::pow(10.0, std::floor(std::log10(base)));
  const double step = (base >= 1 ? decade / 10 : decade) * (coarse ? 10 : 1);
  // Rounding to a multiple of the step brings values back onto the grid: 0.52 up gives 0.62, then
  // 0.6.
  double stepped = std::round((exact + direction * step) / step) * step;
  // A coarse step down can reach zero or less, so the value is halved instead: from 0.5 the step
  // is 1, and the result is 0.25.
  if (stepped <= 0) {
    stepped = exact / 2;
  }
  return std::clamp(stepped, static_cast<double>(kLowestSensitivity),
                    static_cast<double>(kHighestSensitivity));
}

}  // namespace spcball::spnav
