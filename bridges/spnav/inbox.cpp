/*
 * Buffers translated device events and the current settings between the threads that produce them
 * and the server that takes them. Each setter raises a generation number, and take() compares it
 * with the one it last handed over, so settings are copied only after a change. Records are
 * bounded in number, and those given up are counted by kind.
 */
#include "bridges/spnav/inbox.h"

#include <algorithm>
#include <array>
#include <utility>

namespace spcball::spnav {
namespace {

DeviceInfo trimmed(DeviceInfo device) {
  if (device.name.size() > kLongestDeviceText) {
    device.name.resize(kLongestDeviceText);
  }
  if (device.path.size() > kLongestDeviceText) {
    device.path.resize(kLongestDeviceText);
  }
  return device;
}

}  // namespace

Inbox::Inbox(Settings settings) : settings_(std::move(settings)) {
  settings_.device = trimmed(std::move(settings_.device));
  records_.reserve(kCapacity);
}

void Inbox::post(const SpcballEvent& event, Clock::time_point at) noexcept {
  std::array<DeviceRecord, kMostRecordsPerEvent> produced;
  std::lock_guard lock(mutex_);
  // The translation runs under the lock too, so records enter the queue in the order the
  // translator made them.
  add(std::span(produced).first(translator_.translate(event, at, produced)));
}

void Inbox::releaseButtons() noexcept {
  std::array<DeviceRecord, kMostRecordsPerEvent> produced;
  std::lock_guard lock(mutex_);
  add(std::span(produced).first(translator_.releaseAll(produced)));
}

void Inbox::add(std::span<const DeviceRecord> produced) {
  for (const DeviceRecord& record : produced) {
    if (records_.size() >= kCapacity) {
      // Records are appended at the back, so the first motion found is the oldest. With 4096
      // waiting and motion only at index 10, that one goes and the ten buttons before it stay.
      const auto motion = std::find_if(records_.begin(), records_.end(), [](const auto& waiting) {
        return waiting.kind == DeviceRecord::Kind::kMotion;
      });
      if (motion != records_.end()) {
        records_.erase(motion);
        ++droppedMotion_;
      } else {
        records_.erase(records_.begin());
        ++droppedButtons_;
      }
    }
    records_.push_back(record);
  }
}

void Inbox::setDevice(DeviceInfo device) {
  std::lock_guard lock(mutex_);
  settings_.device = trimmed(std::move(device));
  ++generation_;
}

void Inbox::setShaping(const Shaping& shaping, std::vector<Profile> profiles) {
  std::lock_guard lock(mutex_);
  settings_.shaping = shaping;
  settings_.profiles = std::move(profiles);
  // The shaping given here replaces whatever applyTuned() put in force, so none of it is live any
  // more.
  tunedLive_ = false;
  ++generation_;
}

void Inbox::setButtons(ButtonMaps buttons) {
  std::lock_guard lock(mutex_);
  settings_.buttons = std::move(buttons);
  ++generation_;
}

void Inbox::applyTuned(const std::string& profile, const Shaping& tuned) {
  std::lock_guard lock(mutex_);
  if (profile.empty()) {
    settings_.shaping = tuned;
  } else if (Profile* named = profileNamed(settings_.profiles, profile)) {
    named->shaping = tuned;
  } else {
    // The new profile holds only a name and the shaping.
    settings_.profiles.push_back(Profile{profile, tuned});
  }
  tunedLive_ = true;
  ++generation_;
}

bool Inbox::tunedLive() const {
  std::lock_guard lock(mutex_);
  return tunedLive_;
}

Inbox::Settings Inbox::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

bool Inbox::take(std::vector<DeviceRecord>& records, Settings& settings) {
  std::lock_guard lock(mutex_);
  // Swapped even when the settings are unchanged and the answer is false. The caller's vector
  // becomes the next waiting queue, so anything left in it would be delivered again.
  std::swap(records_, records);
  // Both numbers start at 0, so the first take reports no change unless a setter ran. Three setter
  // calls between two takes raise the generation by 3 but cost one copy.
  if (generation_ == takenGeneration_) {
    return false;
  }
  takenGeneration_ = generation_;
  settings = settings_;
  return true;
}

}  // namespace spcball::spnav
