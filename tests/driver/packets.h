// Building the bytes a Spaceball sends, and the events a host should receive, for the driver's
// packet-path tests.
#ifndef TESTS_DRIVER_PACKETS_H_
#define TESTS_DRIVER_PACKETS_H_

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "spcball/spcball.h"
#include "tests/support/event_record.h"

namespace spcball::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Escapes one data byte as the device sends it.
inline void appendEscaped(Bytes& out, std::uint8_t byte) {
  switch (byte) {
    case 0x0D:
      out.insert(out.end(), {'^', 'M'});
      break;
    case 0x11:
      out.insert(out.end(), {'^', 'Q'});
      break;
    case 0x13:
      out.insert(out.end(), {'^', 'S'});
      break;
    case '^':
      out.insert(out.end(), {'^', '^'});
      break;
    default:
      out.push_back(byte);
  }
}

// A motion packet as it travels: "D", two period bytes, six big-endian values, CR.
inline Bytes motionPacket(std::int16_t x, std::int16_t y, std::int16_t z, std::int16_t a,
                          std::int16_t b, std::int16_t c) {
  Bytes out{'D', 0x00, 0x01};
  for (std::int16_t value : {x, y, z, a, b, c}) {
    const auto word = static_cast<std::uint16_t>(value);
    appendEscaped(out, static_cast<std::uint8_t>(word >> 8));
    appendEscaped(out, static_cast<std::uint8_t>(word & 0xFF));
  }
  out.push_back(0x0D);
  return out;
}

// A button packet as it travels: ".", its two data bytes, CR.
inline Bytes buttonPacket(std::uint8_t first, std::uint8_t second) {
  Bytes out{'.'};
  appendEscaped(out, first);
  appendEscaped(out, second);
  out.push_back(0x0D);
  return out;
}

// The events the host received, in order.
std::vector<SpcballEvent> postedEvents();

}  // namespace spcball::testing

// Whole records compare byte for byte, the reserved bytes included.
bool operator==(const SpcballEvent& left, const SpcballEvent& right);
void PrintTo(const SpcballEvent& event, std::ostream* out);

#endif  // TESTS_DRIVER_PACKETS_H_
