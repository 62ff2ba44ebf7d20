/*
 * Turns resolved shapings into a plain text report. shapingReport writes the headings, one table
 * for [serve] and one for each profile, in the order it is given them, so the list must be sorted
 * beforehand. A table has one row per device axis, and its last column is measured rather than
 * derived: a single fully deflected axis is run through spnav::shape.
 */
#include "tools/config/shaping_report.h"

#include <array>
#include <cstdio>

#include "tools/config/config_values.h"

namespace spcball::tools {
namespace {

using spnav::kAxisCount;

constexpr std::array<const char*, kAxisCount> kDeviceAxes{"x", "y", "z", "a", "b", "c"};
constexpr std::array<const char*, kAxisCount> kOutputAxes{"x", "y", "z", "rx", "ry", "rz"};

std::string factor(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string row(const char* axis, const std::string& output, const std::string& sensitivity,
                const std::string& deadZone, const std::string& inverted,
                const std::string& fullDeflection) {
  char text[160];
  // The widths pad short cells but never cut long ones; it is the buffer size that bounds the
  // whole line. The last column needs no padding.
  std::snprintf(text, sizeof text, "  %-4s  %-7s  %-11s  %-9s  %-8s  %s\n", axis, output.c_str(),
                sensitivity.c_str(), deadZone.c_str(), inverted.c_str(), fullDeflection.c_str());
  return text;
}

// What the axis gives at its full deflection (full_scale and every sensitivity applied).
std::string fullDeflection(const spnav::Shaping& shaping, int axis) {
  spnav::Axes device{};
  device[axis] = spnav::kDeviceFullDeflection[axis];
  // Reads the output slot that this axis is mapped to, so the axis must not be mapped to kNoAxis;
  // axisTable deals with that case before it calls.
  const std::int32_t output = spnav::shape(device, shaping, 1.0f)[shaping.axisMap[axis]];
  // to_string writes a minus by itself; the plus is added here, to a zero as well.
  return output < 0 ? std::to_string(output) : "+" + std::to_string(output);
}

// The global sensitivity times the axis's, and the output at full deflection: what a client that
// keeps its own sensitivity at 1 gets.
std::string axisTable(const spnav::Shaping& shaping) {
  std::string text =
      row("axis", "goes to", "sensitivity", "dead zone", "inverted", "full deflection");
  for (int axis = 0; axis < kAxisCount; ++axis) {
    const int output = shaping.axisMap[axis];
    if (output == spnav::kNoAxis) {
      text += row(kDeviceAxes[axis], "none", "-", "-", "-", "-");
      continue;
    }
    // The two factors are multiplied as doubles and shown with %g: 2 and 0.25 give 0.5.
    text += row(kDeviceAxes[axis], kOutputAxes[output],
                factor(static_cast<double>(shaping.sensitivity) *
                       static_cast<double>(shaping.axisSensitivity[axis])),
                std::to_string(shaping.deadZone[axis]), shaping.invert[axis] ? "yes" : "no",
                fullDeflection(shaping, axis));
  }
  return text;
}

}  // namespace

std::string shapingReport(const spnav::Shaping& global,
                          const std::vector<spnav::Profile>& profiles) {
  // One note covers the profiles too: no key of the file sets the frame, so global and profiles
  // alike keep the one they started from.
  std::string text =
      global.frame == spnav::Frame::kApplication
          ? "The axes go out in the applications' frame: the device's z and c change sign (z "
            "into the screen)\n"
          : "";
  text += "Clients whose name, or without one whose program, no profile matches: [serve]\n";
  text += axisTable(global);
  if (profiles.empty()) {
    text += "No profiles ([serve.profile.NAME]): every client gets [serve].\n";
    return text;
  }
  text +=
      "Profiles, most specific first: a client gets the first that matches its name, or "
      "without one its program's (regardless of case)\n";
  for (const spnav::Profile& profile : profiles) {
    text += "profile " + quoted(profile.name) +
            (spnav::isNamePattern(profile.name) ? ", a pattern\n" : ", an exact name\n");
    text += axisTable(profile.shaping);
  }
  return text;
}

}  // namespace spcball::tools
