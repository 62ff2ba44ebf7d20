#include "sim/packets.h"

namespace spcball::sim {
namespace {

constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kXon = 0x11;
constexpr std::uint8_t kXoff = 0x13;
constexpr std::uint8_t kEscape = '^';

// The device sets bit 6 in its button bytes so that they stay clear of the control characters;
// hosts ignore that bit.
constexpr std::uint8_t kButtonByteMark = 0x40;

void appendData(std::vector<std::uint8_t>& wire, std::uint8_t byte) {
  switch (byte) {
    case kCr:
    case kXon:
    case kXoff:
      wire.push_back(kEscape);
      wire.push_back(static_cast<std::uint8_t>(byte + 0x40));
      break;
    case kEscape:
      wire.push_back(kEscape);
      wire.push_back(kEscape);
      break;
    default:
      wire.push_back(byte);
  }
}

void appendBigEndian(std::vector<std::uint8_t>& wire, std::uint16_t value) {
  appendData(wire, static_cast<std::uint8_t>(value >> 8));
  appendData(wire, static_cast<std::uint8_t>(value & 0xFF));
}

void appendBody(std::vector<std::uint8_t>& wire, const MotionPacket& motion) {
  wire.push_back('D');
  appendBigEndian(wire, motion.period);
  for (std::int16_t axis : motion.axes) {
    appendBigEndian(wire, static_cast<std::uint16_t>(axis));
  }
}

// Buttons 7-11 travel in bits 0-4 of the first data byte; buttons 0-5 in bits 0-5 of the second,
// and button 6 in its bit 7.
void appendBody(std::vector<std::uint8_t>& wire, const ButtonPacket& packet) {
  const unsigned buttons = packet.buttons;
  wire.push_back('.');
  appendData(wire, static_cast<std::uint8_t>(kButtonByteMark | ((buttons >> 7) & 0x1F)));
  appendData(wire, static_cast<std::uint8_t>(kButtonByteMark | (buttons & 0x3F) |
                                             ((buttons & 0x40) << 1)));
}

// Button 0 travels in bit 5 of the second data byte, button 1 in bit 4.
void appendBody(std::vector<std::uint8_t>& wire, const KeyPacket& packet) {
  const unsigned keys = packet.keys;
  wire.push_back('K');
  appendData(wire, kButtonByteMark);
  appendData(wire,
             static_cast<std::uint8_t>(kButtonByteMark | ((keys & 1) << 5) | ((keys & 2) << 3)));
}

}  // namespace

std::vector<std::uint8_t> encodePacket(const Packet& packet) {
  std::vector<std::uint8_t> wire;
  wire.reserve(32);
  std::visit([&wire](const auto& body) { appendBody(wire, body); }, packet);
  wire.push_back(kCr);
  return wire;
}

}  // namespace spcball::sim
