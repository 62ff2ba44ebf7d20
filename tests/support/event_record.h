// The event record the driver posts, built field by field for tests' expectations.
#ifndef TESTS_SUPPORT_EVENT_RECORD_H_
#define TESTS_SUPPORT_EVENT_RECORD_H_

#include <cstdint>

#include "spcball/spcball.h"

namespace spcball::testing {

inline SpcballEvent eventOf(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t a,
                            std::int32_t b, std::int32_t c, std::uint32_t buttons) {
  SpcballEvent event{};
  event.type = SPCBALL_EVENT_TYPE;
  event.length = SPCBALL_EVENT_LENGTH;
  event.x = x;
  event.y = y;
  event.z = z;
  event.a = a;
  event.b = b;
  event.c = c;
  event.buttons = buttons;
  return event;
}

}  // namespace spcball::testing

#endif  // TESTS_SUPPORT_EVENT_RECORD_H_
