// Turns the driver's events, each a full snapshot of six axes and the button set, into the
// records applications expect: motion records and press and release events.
//
// An event whose button set did not change is a motion record. One whose buttons changed gives
// a press or release for every changed button, in ascending button order, after a motion record
// when its axes also differ from the previous event's (a button packet repeats the last axes, and
// repeating them as motion would move the application's view a second time). The device starts
// at rest: axes 0, no button pressed.
#ifndef BRIDGES_SPNAV_TRANSLATOR_H_
#define BRIDGES_SPNAV_TRANSLATOR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bridges/spnav/shaping.h"
#include "spcball/event.h"

namespace spcball::spnav {

inline constexpr int kButtonCount = 12;

struct DeviceRecord {
  enum class Kind : std::uint8_t { kMotion, kPress, kRelease };
  Kind kind = Kind::kMotion;
  Axes axes{};                 // kMotion: the device's values, unshaped
  std::uint32_t periodMs = 0;  // kMotion: since the previous motion record, 0 for the first
  int button = 0;              // kPress, kRelease: 0 to 11

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

// One motion record and one record per button.
inline constexpr std::size_t kMostRecordsPerEvent = 1 + kButtonCount;

class EventTranslator {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes the records of `event`, received at `at`, to the front of `out` and answers how many.
  std::size_t translate(const SpcballEvent& event, Clock::time_point at,
                        std::span<DeviceRecord, kMostRecordsPerEvent> out);
  // The device went away: writes a release for every button held, in ascending order, and
  // answers how many. The device comes back with nothing held.
  std::size_t releaseAll(std::span<DeviceRecord, kMostRecordsPerEvent> out);

 private:
  Axes axes_{};
  std::uint32_t buttons_ = 0;
  std::optional<Clock::time_point> lastMotion_;
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_TRANSLATOR_H_
