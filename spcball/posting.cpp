// Posting: a reading passes the option filters, becomes the device's last reported values and
// reaches the host as one event.
#include <cstdlib>

#include "spcball/internal.h"

namespace spcball {
namespace {

// Keeps the value of greatest magnitude in a group of three and zeroes the other two. Equal
// magnitudes go to the first in group order, as the tests run in that order on what the tests
// before them left.
void keepDominantAxis(std::int32_t& first, std::int32_t& second, std::int32_t& third) {
  auto magnitude = [](std::int32_t value) { return std::llabs(value); };
  if (magnitude(first) >= magnitude(second) && magnitude(first) >= magnitude(third)) {
    second = 0;
    third = 0;
  }
  if (magnitude(second) >= magnitude(first) && magnitude(second) >= magnitude(third)) {
    first = 0;
    third = 0;
  }
  if (magnitude(third) >= magnitude(first) && magnitude(third) >= magnitude(second)) {
    first = 0;
    second = 0;
  }
}

}  // namespace

void spcballPostReading(iqDevice* device, SpcballPrivate& state, SpcballReading reading,
                        std::uint8_t packetType) {
  const std::uint32_t filters = state.filters;
  if ((filters & SPCBALL_DOMINANT_AXIS_ONLY) != 0) {
    keepDominantAxis(reading.x, reading.y, reading.z);
    keepDominantAxis(reading.a, reading.b, reading.c);
  }
  if ((filters & SPCBALL_TRANS_ENABLE) == 0) {
    reading.x = reading.y = reading.z = 0;
  }
  if ((filters & SPCBALL_ROT_ENABLE) == 0) {
    reading.a = reading.b = reading.c = 0;
  }

  SpcballEvent event{};
  event.type = SPCBALL_EVENT_TYPE;
  event.length = SPCBALL_EVENT_LENGTH;
  event.x = reading.x;
  event.y = reading.y;
  event.z = reading.z;
  event.a = reading.a;
  event.b = reading.b;
  event.c = reading.c;
  event.buttons = reading.buttons;

  // The next motion packet is limited against these, so they are stored before the host sees
  // the event.
  state.x = reading.x;
  state.y = reading.y;
  state.z = reading.z;
  state.a = reading.a;
  state.b = reading.b;
  state.c = reading.c;
  state.buttons = reading.buttons;

  device->PostEvent(device, &event);

  SPCBALL_DEBUG(
      "SPCBALL: COOKED: (0x%X) \n"
      "         x = %5d, y = %5d, z = %5d\n"
      "         a = %5d, b = %5d, c = %5d\n"
      "         buttons = %d\n",
      static_cast<unsigned>(packetType), static_cast<int>(event.x), static_cast<int>(event.y),
      static_cast<int>(event.z), static_cast<int>(event.a), static_cast<int>(event.b),
      static_cast<int>(event.c), static_cast<int>(event.buttons));
}

}  // namespace spcball
