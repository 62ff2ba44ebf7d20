/*
 * Compares each snapshot with the one kept from the call before and writes the difference as
 * records. translate() replaces the kept axes and buttons at its end, while releaseAll() clears
 * the buttons alone, so the time of the last motion record outlives a lost device.
 */
#include "bridges/spnav/translator.h"

#include <algorithm>
#include <limits>

namespace spcball::spnav {
namespace {

constexpr std::uint32_t kButtonBits = (1u << kButtonCount) - 1;

std::uint32_t millisecondsBetween(EventTranslator::Clock::time_point from,
                                  EventTranslator::Clock::time_point to) {
  if (to <= from) {
    return 0;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  constexpr auto kLongest = std::numeric_limits<std::int32_t>::max();
  // A longer gap stays at the int32 maximum instead of wrapping in the narrower type.
  return static_cast<std::uint32_t>(std::min<decltype(elapsed)>(elapsed, kLongest));
}

}  // namespace

std::size_t EventTranslator::translate(const SpcballEvent& event, Clock::time_point at,
                                       std::span<DeviceRecord, kMostRecordsPerEvent> out) {
  const Axes axes{event.x, event.y, event.z, event.a, event.b, event.c};
  // Bits above the twelfth must go before the comparison: they would count as a change that yields
  // no record, and could hold back the motion record.
  const std::uint32_t buttons = event.buttons & kButtonBits;
  const std::uint32_t changed = buttons ^ buttons_;

  std::size_t count = 0;
  // Buttons going from 0b0001 to 0b0110 with the axes unchanged give no motion, just release 0,
  // press 1 and press 2.
  if (changed == 0 || axes != axes_) {
    DeviceRecord& motion = out[count++];
    motion = DeviceRecord{};
    motion.axes = axes;
    motion.periodMs = lastMotion_ ? millisecondsBetween(*lastMotion_, at) : 0;
    lastMotion_ = at;
  }
  for (int button = 0; button < kButtonCount; ++button) {
    const std::uint32_t bit = 1u << button;
    if ((changed & bit) == 0) {
      continue;
    }
    DeviceRecord& record = out[count++];
    record = DeviceRecord{};
    record.kind = (buttons & bit) != 0 ? DeviceRecord::Kind::kPress : DeviceRecord::Kind::kRelease;
    record.button = button;
  }
  axes_ = axes;
  buttons_ = buttons;
  return count;
}

std::size_t EventTranslator::releaseAll(std::span<DeviceRecord, kMostRecordsPerEvent> out) {
  std::size_t count = 0;
  for (int button = 0; button < kButtonCount; ++button) {
    if ((buttons_ & (1u << button)) != 0) {
      DeviceRecord& record = out[count++];
      record = DeviceRecord{};
      record.kind = DeviceRecord::Kind::kRelease;
      record.button = button;
    }
  }
  // A button still down in the next event is then reported as a fresh press.
  buttons_ = 0;
  return count;
}

}  // namespace spcball::spnav
