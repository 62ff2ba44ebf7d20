// What the device's thread hands the server: the records of the driver's events, waiting for the
// server to take them, and the settings the records are shaped by, which any thread may replace.
// Everything here is under one lock, held only for a copy or a swap.
#ifndef BRIDGES_SPNAV_INBOX_H_
#define BRIDGES_SPNAV_INBOX_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "bridges/spnav/button_map.h"
#include "bridges/spnav/device_info.h"
#include "bridges/spnav/profiles.h"
#include "bridges/spnav/shaping.h"
#include "bridges/spnav/translator.h"
#include "spcball/event.h"

namespace spcball::spnav {

class Inbox {
 public:
  using Clock = std::chrono::steady_clock;

  // Records waiting for the server. Only a server that stopped taking them would fill it: then
  // the oldest motion record gives way, and a button record only where none is left.
  static constexpr std::size_t kCapacity = 4096;

  struct Settings {
    DeviceInfo device;
    Shaping shaping;  // for clients that no profile matches
    std::vector<Profile> profiles;
    ButtonMaps buttons;
  };

  explicit Inbox(Settings settings);

  // From the device's thread, one at a time.
  void post(const SpcballEvent& event, Clock::time_point at) noexcept;
  void releaseButtons() noexcept;

  // From any thread.
  void setDevice(DeviceInfo device);
  void setShaping(const Shaping& shaping, std::vector<Profile> profiles);
  void setButtons(ButtonMaps buttons);
  // A tuning client's shaping for the profile named `profile` (the [serve] shaping when empty;
  // a profile that does not exist is added), in force until the next setShaping().
  void applyTuned(const std::string& profile, const Shaping& tuned);
  // Whether applyTuned() changed the shaping since the last setShaping().
  bool tunedLive() const;

  // The settings as they are now.
  Settings settings() const;
  // For the server: swaps the records waiting with `records`, which must be empty, and copies
  // the settings to `settings` when they changed since the last take. True when they did.
  bool take(std::vector<DeviceRecord>& records, Settings& settings);

  std::uint64_t droppedMotion() const { return droppedMotion_; }
  std::uint64_t droppedButtons() const { return droppedButtons_; }

 private:
  void add(std::span<const DeviceRecord> produced);

  mutable std::mutex mutex_;
  EventTranslator translator_;
  std::vector<DeviceRecord> records_;
  Settings settings_;
  std::uint64_t generation_ = 0;
  std::uint64_t takenGeneration_ = 0;
  bool tunedLive_ = false;
  std::atomic<std::uint64_t> droppedMotion_{0};
  std::atomic<std::uint64_t> droppedButtons_{0};
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_INBOX_H_
