/*
 * Decides where button events go and remembers each press until its release. setMaps() and
 * setFocus() both end in match(), which picks the map that route() reads on a press. A release is
 * routed from held_ alone, so a change of focus or maps in between cannot alter it.
 */
#include "bridges/spnav/button_router.h"

#include <algorithm>
#include <utility>

namespace spcball::spnav {

wire::Record chordRecord(std::int32_t kind, int button, const std::vector<std::uint32_t>& keys) {
  wire::Record record{};
  record[0] = kind;
  record[wire::kChordButtonWord] = button;
  // The size word carries the number of keys written, so keys past kMaxChordKeys are neither sent
  // nor counted.
  const std::size_t count = std::min(keys.size(), wire::kMaxChordKeys);
  record[wire::kChordSizeWord] = static_cast<std::int32_t>(count);
  for (std::size_t i = 0; i < count; ++i) {
    record[wire::kChordFirstKeyWord + i] = static_cast<std::int32_t>(keys[i]);
  }
  return record;
}

void ButtonRouter::setMaps(ButtonMaps maps, const std::vector<Profile>& profiles) {
  maps_ = std::move(maps);
  matchable_.clear();
  for (const Profile& profile : profiles) {
    matchable_.push_back(Profile{profile.name, {}});
  }
  // focused_ points into maps_, whose contents were just replaced, so it must be set again before
  // the next press.
  match();
}

bool ButtonRouter::setFocus(std::string_view program, std::string_view windowClass) {
  program_ = program;
  windowClass_ = windowClass;
  match();
  return !focusedName_.empty();
}

void ButtonRouter::match() {
  const Profile* chosen = chooseProfile(matchable_, program_);
  if (chosen == nullptr) {
    chosen = chooseProfile(matchable_, windowClass_);
  }
  if (chosen == nullptr) {
    focused_ = nullptr;
    focusedName_.clear();
    return;
  }
  focusedName_ = chosen->name;
  const auto own = std::find_if(
      maps_.profiles.begin(), maps_.profiles.end(),
      [&](const ButtonProfile& profile) { return sameProfileName(profile.name, chosen->name); });
  // A matched profile with no buttons of its own uses the global map, though focusedName_ keeps
  // the profile's name.
  focused_ = own != maps_.profiles.end() ? &own->buttons : &maps_.global;
}

const ButtonMap& ButtonRouter::currentMap() const {
  return focused_ != nullptr ? *focused_ : maps_.global;
}

ButtonRouter::Routed ButtonRouter::route(const DeviceRecord& record, bool desktopAttached) {
  Routed routed;
  // Must come before the button number indexes held_ and the map.
  if (record.button < 0 || record.button >= kButtonCount) {
    return routed;
  }
  std::optional<Held>& held = held_[static_cast<std::size_t>(record.button)];
  if (record.kind == DeviceRecord::Kind::kPress) {
    const ButtonBinding& binding = currentMap()[static_cast<std::size_t>(record.button)];
    routed.profile = focusedName_;
    // Recorded for server actions too. A chord's keys stay empty unless a desktop client is
    // attached, which is how the release knows to send nothing.
    held = Held{binding.action, {}};
    switch (binding.action) {
      case ButtonAction::kApplication:
        routed.toApplications = true;
        break;
      case ButtonAction::kChord:
        if (desktopAttached) {
          held->keys = binding.keys;
          routed.chord = chordRecord(wire::kChordPress, record.button, binding.keys);
        }
        break;
      case ButtonAction::kSensitivityUp:
      case ButtonAction::kSensitivityDown:
      case ButtonAction::kTranslationToggle:
      case ButtonAction::kRotationToggle:
      case ButtonAction::kDominantAxisToggle:
        routed.action = binding.action;
        break;
    }
    return routed;
  }
  if (record.kind != DeviceRecord::Kind::kRelease) {
    return routed;
  }
  if (!held) {
    // A press that no longer counts (its chord was released for it) or that never came.
    return routed;
  }
  if (held->action == ButtonAction::kApplication) {
    routed.toApplications = true;
  } else if (held->action == ButtonAction::kChord && !held->keys.empty()) {
    // Uses the keys copied at the press: a chord begun as ctrl+z ends as ctrl+z even if the
    // button's binding has changed since.
    routed.chord = chordRecord(wire::kChordRelease, record.button, held->keys);
  }
  held.reset();
  return routed;
}

std::vector<wire::Record> ButtonRouter::releaseChords() {
  std::vector<wire::Record> releases;
  for (std::size_t button = 0; button < held_.size(); ++button) {
    std::optional<Held>& held = held_[button];
    if (held && held->action == ButtonAction::kChord) {
      if (!held->keys.empty()) {
        releases.push_back(chordRecord(wire::kChordRelease, static_cast<int>(button), held->keys));
      }
      // The entry stays, but without keys, so the button's own release finds nothing to send and a
      // second call here gives no duplicate.
      held->keys.clear();
    }
  }
  return releases;
}

}  // namespace spcball::spnav
