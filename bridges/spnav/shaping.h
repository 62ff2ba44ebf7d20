// How the server turns the device's axis values into the values a client receives. The driver's
// events are never changed; every client gets its own shaped copy.
//
// For each device axis i (x, y, z, a, b, c), in this order: the value is told in `frame` (in the
// applications' frame z and c change sign); a value whose magnitude is at most deadZone[i]
// becomes 0; invert[i] flips its sign; it is scaled by sensitivity, by
// axisSensitivity[i] and by the client's own sensitivity, rounded to the nearest integer and
// saturated to 32 bits; the result goes to output axis axisMap[i] (0-5: x, y, z, rx, ry, rz), or
// nowhere when axisMap[i] is -1. An output axis no device axis goes to stays 0.
//
// Before the sensitivities, fullScale rescales each axis so that the device's full deflection
// (kDeviceFullDeflection) comes out as fullScale; kDeviceScale leaves the device's own values.
#ifndef BRIDGES_SPNAV_SHAPING_H_
#define BRIDGES_SPNAV_SHAPING_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace spcball::spnav {

inline constexpr int kAxisCount = 6;
using Axes = std::array<std::int32_t, kAxisCount>;

// Accepted sensitivities, global, per axis and per client: finite, from kLowestSensitivity to
// kHighestSensitivity. Beyond them a value is a mistake (or a mangled float), not a preference.
inline constexpr float kLowestSensitivity = 1.0f / 1024.0f;
inline constexpr float kHighestSensitivity = 1024.0f;
// Dead zones go from 0 to the largest magnitude a device axis can report.
inline constexpr std::int32_t kLargestDeadZone = 32767;
inline constexpr int kNoAxis = -1;

// Where the axes point. The device's frame is right-handed: x to the user's right, y up, z toward
// the user, and a, b, c turn about x, y, z by the right-hand rule (c counterclockwise as the user
// looks at the ball). libspnav applications read z as pointing into the screen, away from the
// user, and rz as a turn about that axis (clockwise as the user sees it): in their frame z and c
// have the opposite sign, and x, y, a, b the same.
enum class Frame : std::uint8_t { kDevice, kApplication };

// The magnitude each device axis reaches at full deflection: the driver clamps x, y, z at
// +-10000 and a, b, c at +-5000.
inline constexpr Axes kDeviceFullDeflection{10000, 10000, 10000, 5000, 5000, 5000};
// What libspnav applications are tuned for at full deflection: the range USB six-axis mice
// report through the daemon those applications were written against.
inline constexpr std::int32_t kApplicationFullScale = 350;
// A fullScale that keeps the device's own values.
inline constexpr std::int32_t kDeviceScale = 0;
inline constexpr std::int32_t kLargestFullScale = 1'000'000;

struct Shaping {
  Frame frame = Frame::kDevice;
  float sensitivity = 1.0f;
  std::array<float, kAxisCount> axisSensitivity{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  std::array<std::int32_t, kAxisCount> deadZone{};
  std::array<bool, kAxisCount> invert{};
  std::array<int, kAxisCount> axisMap{0, 1, 2, 3, 4, 5};
  // Output at full deflection, from 1 to kLargestFullScale, or kDeviceScale.
  std::int32_t fullScale = kDeviceScale;

  friend bool operator==(const Shaping&, const Shaping&) = default;
};

bool isValidSensitivity(float sensitivity);

// Whether device axis `axis` (0-5: x, y, z, a, b, c) changes sign in `frame`.
bool flipsIn(Frame frame, int axis);

// What is wrong with `shaping` ("axisMap: output axis 2 is used twice", ...), or nothing.
std::optional<std::string> shapingError(const Shaping& shaping);

// One step of a sensitivity up (direction 1) or down (-1), ten steps at once when `coarse`,
// as people count: below 1 by the value's own decade (0.5 -> 0.6, 0.09 -> 0.1), from 1 up
// by a tenth of it (1.0 -> 1.1, 10 -> 11), kept on that grid and within the accepted range.
// `value` is a float's: taken as the decimal it was written as, so that 0.1 is 0.1 and not a
// hair above it.
double steppedSensitivity(float value, int direction, bool coarse);

// `shaping` must be valid and `clientSensitivity` accepted by isValidSensitivity.
Axes shape(const Axes& device, const Shaping& shaping, float clientSensitivity);

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_SHAPING_H_
