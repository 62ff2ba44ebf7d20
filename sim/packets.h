// The packets a Spaceball sends, and their bytes on the wire.
#ifndef SIM_PACKETS_H_
#define SIM_PACKETS_H_

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

namespace spcball::sim {

// "D": the ball's six axis values.
struct MotionPacket {
  // Hosts do not read this field; the simulator numbers its motion packets in it.
  std::uint16_t period = 0;
  std::array<std::int16_t, 6> axes{};  // x, y, z, a, b, c

  bool operator==(const MotionPacket&) const = default;
};

// ".": the state of all twelve buttons.
struct ButtonPacket {
  std::uint16_t buttons = 0;  // bit n is button n; bits above 11 are not sent

  bool operator==(const ButtonPacket&) const = default;
};

// "K": the two buttons of the older keypad report; it replaces the whole button set on the host.
struct KeyPacket {
  std::uint8_t keys = 0;  // bit 0 is button 0, bit 1 is button 1; other bits are not sent

  bool operator==(const KeyPacket&) const = default;
};

using Packet = std::variant<MotionPacket, ButtonPacket, KeyPacket>;

// The packet as it travels: its type byte, its data bytes with CR, XON, XOFF and "^" escaped as
// "^M", "^Q", "^S" and "^^", and the terminating CR.
std::vector<std::uint8_t> encodePacket(const Packet& packet);

}  // namespace spcball::sim

#endif  // SIM_PACKETS_H_
