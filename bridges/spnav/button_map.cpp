/*
 * Translates actions to and from their configuration names through one table, and checks button
 * maps for chords with an unusable number of keys and for keys on other actions. The checks return
 * the first mistake found as text, or nothing.
 */
#include "bridges/spnav/button_map.h"

#include <utility>

namespace spcball::spnav {
namespace {

// kChord has no row, so looking up its name falls through to an empty view, and no name yields it.
constexpr std::array<std::pair<ButtonAction, std::string_view>, 6> kActionNames{{
    {ButtonAction::kApplication, "application"},
    {ButtonAction::kSensitivityUp, "sensitivity-up"},
    {ButtonAction::kSensitivityDown, "sensitivity-down"},
    {ButtonAction::kTranslationToggle, "translation-toggle"},
    {ButtonAction::kRotationToggle, "rotation-toggle"},
    {ButtonAction::kDominantAxisToggle, "dominant-axis-toggle"},
}};

}  // namespace

std::string_view buttonActionName(ButtonAction action) {
  for (const auto& [each, name] : kActionNames) {
    if (each == action) {
      return name;
    }
  }
  return {};
}

std::optional<ButtonAction> buttonActionNamed(std::string_view name) {
  for (const auto& [action, each] : kActionNames) {
    if (each == name) {
      return action;
    }
  }
  return std::nullopt;
}

std::optional<std::string> buttonMapError(const ButtonMap& map) {
  for (std::size_t button = 0; button < map.size(); ++button) {
    const ButtonBinding& binding = map[button];
    // Messages count buttons from 1: a mistake in map[2] reads "button 3".
    const std::string which = "button " + std::to_string(button + 1);
    if (binding.action == ButtonAction::kChord &&
        (binding.keys.empty() || binding.keys.size() > wire::kMaxChordKeys)) {
      return which + ": a chord has 1 to " + std::to_string(wire::kMaxChordKeys) + " keys";
    }
    if (binding.action != ButtonAction::kChord && !binding.keys.empty()) {
      return which + ": only a chord has keys";
    }
  }
  return std::nullopt;
}

std::optional<std::string> buttonMapsError(const ButtonMaps& maps) {
  // The global map is checked first, then the profiles in order; the prefix tells which map the
  // button number belongs to.
  if (const auto error = buttonMapError(maps.global)) {
    return "[serve.buttons]: " + *error;
  }
  for (const ButtonProfile& profile : maps.profiles) {
    if (const auto error = buttonMapError(profile.buttons)) {
      return "the buttons of profile \"" + profile.name + "\": " + *error;
    }
  }
  return std::nullopt;
}

std::string describe(const ButtonBinding& binding) {
  // A chord has no name in the table, so its stored text is returned; the keys are not consulted.
  return binding.action == ButtonAction::kChord ? binding.chord
                                                : std::string(buttonActionName(binding.action));
}

}  // namespace spcball::spnav
