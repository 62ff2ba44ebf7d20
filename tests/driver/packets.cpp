#include "tests/driver/packets.h"

#include <cstring>

#include "tests/driver/fake_host.h"

namespace spcball::testing {

std::vector<SpcballEvent> postedEvents() {
  std::vector<SpcballEvent> events;
  for (const PostedEvent& posted : fakeHost().events) {
    events.push_back(posted.record);
  }
  return events;
}

}  // namespace spcball::testing

bool operator==(const SpcballEvent& left, const SpcballEvent& right) {
  return std::memcmp(&left, &right, sizeof left) == 0;
}

void PrintTo(const SpcballEvent& event, std::ostream* out) {
  *out << "{type " << event.type << ", length " << event.length << ", " << event.x << ", "
       << event.y << ", " << event.z << ", " << event.a << ", " << event.b << ", " << event.c
       << ", buttons " << event.buttons << ", reserved "
       << spcball::testing::hexBytes(event.reserved, sizeof event.reserved) << "}";
}
