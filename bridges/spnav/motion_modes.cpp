/*
 * Holds the logic of the motion switches: a button action flips one, filtered() applies them all
 * to a set of axis values, and switchBits() packs them into a word. The axes are treated as two
 * groups, the first kGroupSize being translations and the rest rotations.
 */
#include "bridges/spnav/motion_modes.h"

#include <cstdlib>

namespace spcball::spnav {
namespace {

constexpr int kGroupSize = 3;

// Ties go to the first of the axes that share the largest magnitude, so that two equal pushes
// never both pass.
void keepDominant(Axes& axes, int first) {
  // The comparison below is strict, so a later axis must be larger to take over: (-7, 7, 2)
  // becomes (-7, 0, 0).
  int dominant = first;
  for (int axis = first + 1; axis < first + kGroupSize; ++axis) {
    if (std::llabs(axes[axis]) > std::llabs(axes[dominant])) {
      dominant = axis;
    }
  }
  for (int axis = first; axis < first + kGroupSize; ++axis) {
    if (axis != dominant) {
      axes[axis] = 0;
    }
  }
}

std::string onOff(bool on) {
  return on ? "on" : "off";
}

}  // namespace

std::string MotionModes::toggle(ButtonAction action) {
  switch (action) {
    case ButtonAction::kTranslationToggle:
      translations = !translations;
      return "translations " + onOff(translations);
    case ButtonAction::kRotationToggle:
      rotations = !rotations;
      return "rotations " + onOff(rotations);
    case ButtonAction::kDominantAxisToggle:
      dominantAxis = !dominantAxis;
      return "dominant axis only " + onOff(dominantAxis);
    case ButtonAction::kApplication:
    case ButtonAction::kChord:
    case ButtonAction::kSensitivityUp:
    case ButtonAction::kSensitivityDown:
      return {};
  }
  // Reached only by a value that is none of the cases above.
  return {};
}

Axes MotionModes::filtered(const Axes& device) const {
  Axes axes = device;
  // Each group keeps its own dominant axis, so a push and a twist can pass together. With
  // rotations also off, (5, -9, 2, 4, 1, 8) becomes (0, -9, 0, 0, 0, 0).
  if (dominantAxis) {
    keepDominant(axes, 0);
    keepDominant(axes, kGroupSize);
  }
  for (int axis = 0; axis < kAxisCount; ++axis) {
    if ((axis < kGroupSize && !translations) || (axis >= kGroupSize && !rotations)) {
      axes[axis] = 0;
    }
  }
  return axes;
}

// The first two bits are set when their motion is off, the third when the dominant axis is on, so
// the default modes give 0.
std::int32_t switchBits(const MotionModes& modes) {
  return (modes.translations ? 0 : wire::kSwitchTranslationsOff) |
         (modes.rotations ? 0 : wire::kSwitchRotationsOff) |
         (modes.dominantAxis ? wire::kSwitchDominantAxis : 0);
}

}  // namespace spcball::spnav
