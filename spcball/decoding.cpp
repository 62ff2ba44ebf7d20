// Decoding: an unescaped packet becomes a reading of six axes and a button set, or nothing.
#include <cstdlib>

#include "spcball/internal.h"

namespace spcball {
namespace {

// A motion packet carries its six values, high byte first, at fixed positions:
//   0: "D"   1-2: not read   3-4: x   5-6: y   7-8: z   9-10: a   11-12: b   13-14: c   15: CR
constexpr int kFirstAxisPosition = 3;
constexpr std::int32_t kMotionPacketLength = 16;
// Button and key packets carry their data in positions 1 and 2, before their CR.
constexpr std::int32_t kButtonPacketLength = 4;
constexpr std::int32_t kKeyPacketLength = 4;

// The device now and then reports a value far off the last one, a glitch of the sensor or the
// line. A growth in magnitude of more than `threshold` over the last reported value is taken as
// one step towards it instead, so a true large reading is reached within a few packets.
struct AxisLimits {
  std::int32_t threshold;
  std::int32_t step;
  std::int32_t bound;
};
constexpr AxisLimits kTranslationLimits{5000, 1000, 10000};
constexpr AxisLimits kRotationLimits{5000, 500, 5000};

std::int16_t axisAt(const std::uint8_t* packet, int position) {
  return static_cast<std::int16_t>((packet[position] << 8) | packet[position + 1]);
}

std::int32_t limitAndClamp(std::int16_t fromPacket, std::int32_t last, const AxisLimits& limits) {
  std::int32_t value = fromPacket;
  // The stored values lie inside the bounds, so their magnitudes never overflow.
  if (std::abs(value) - std::abs(last) > limits.threshold) {
    // The step is taken in 16 bits, as the device's values are; the stored values lie inside the
    // bounds, so it never wraps.
    const auto low = static_cast<std::uint16_t>(last);
    const auto stepped =
        static_cast<std::uint16_t>(value > last ? low + limits.step : low - limits.step);
    value = static_cast<std::int16_t>(stepped);
  }
  if (value < -limits.bound) {
    return -limits.bound;
  }
  return value > limits.bound ? limits.bound : value;
}

void takeAxesFrom(const SpcballPrivate& state, SpcballReading& reading) {
  reading.x = state.x;
  reading.y = state.y;
  reading.z = state.z;
  reading.a = state.a;
  reading.b = state.b;
  reading.c = state.c;
}

// Twelve buttons: position 1 bits 0-4 are buttons 7-11; position 2 bits 0-5 are buttons 0-5 and
// its bit 7 is button 6.
std::uint32_t buttonsFromButtonPacket(const std::uint8_t* packet) {
  return ((packet[1] & 0x1Fu) << 7) | ((packet[2] & 0x80u) >> 1) | (packet[2] & 0x3Fu);
}

// Two buttons in position 2: bit 5 is button 0, bit 4 is button 1.
std::uint32_t buttonsFromKeyPacket(const std::uint8_t* packet) {
  return ((packet[2] & 0x20u) >> 5) | ((packet[2] & 0x10u) >> 3);
}

// A motion packet is decoded at its fixed positions, so it must be whole: one that lost bytes on
// the line would have its CR and the bytes behind it read as axis values. Its length is taken
// after unescaping, up to the CR that ended it on the line; a data byte 0x0D travels escaped, so
// a packet that carries one is still whole although it measures short.
bool decodeMotion(const SpcballPrivate& state, const std::uint8_t* packet, std::int32_t length,
                  SpcballReading& reading) {
  if (length != kMotionPacketLength) {
    SPCBALL_DEBUG("SPCBALL: D packet size mismatch %d != %d, discarding\n",
                  static_cast<int>(length), static_cast<int>(kMotionPacketLength));
    return false;
  }
  std::int16_t raw[6];
  for (int axis = 0; axis < 6; ++axis) {
    raw[axis] = axisAt(packet, kFirstAxisPosition + 2 * axis);
  }
  SPCBALL_DEBUG(
      "SPCBALL: 1 RAW AXIS DATA: *X: %05d *Y: %05d *Z: %05d\n"
      "                        *A: %05d *B: %05d *C: %05d\n",
      raw[0], raw[1], raw[2], raw[3], raw[4], raw[5]);
  reading.x = limitAndClamp(raw[0], state.x, kTranslationLimits);
  reading.y = limitAndClamp(raw[1], state.y, kTranslationLimits);
  reading.z = limitAndClamp(raw[2], state.z, kTranslationLimits);
  reading.a = limitAndClamp(raw[3], state.a, kRotationLimits);
  reading.b = limitAndClamp(raw[4], state.b, kRotationLimits);
  reading.c = limitAndClamp(raw[5], state.c, kRotationLimits);
  SPCBALL_DEBUG(
      "SPCBALL: 2 RAW AXIS DATA: *X: %05d *Y: %05d *Z: %05d\n"
      "                          *A: %05d *B: %05d *C: %05d\n",
      static_cast<int>(reading.x), static_cast<int>(reading.y), static_cast<int>(reading.z),
      static_cast<int>(reading.a), static_cast<int>(reading.b), static_cast<int>(reading.c));
  reading.buttons = state.buttons;
  return true;
}

}  // namespace

bool spcballDecodePacket(const SpcballPrivate& state, const std::uint8_t* packet,
                         std::int32_t length, std::int32_t measuredLength,
                         SpcballReading& reading) {
  switch (packet[0]) {
    case protocol::kMotionPacket:
      return decodeMotion(state, packet, length, reading);
    case protocol::kButtonPacket:
      // Like a motion packet, a button packet is decoded at fixed positions and must be whole.
      // Bytes lost on the line would have other data taken for buttons: a button packet that
      // lost a data byte and its CR runs into the packet behind it, and a motion packet that
      // lost its first bytes may begin with a ".".
      if (length != kButtonPacketLength) {
        SPCBALL_DEBUG("SPCBALL: . packet size mismatch %d != %d, discarding\n",
                      static_cast<int>(length), static_cast<int>(kButtonPacketLength));
        return false;
      }
      takeAxesFrom(state, reading);
      reading.buttons = buttonsFromButtonPacket(packet);
      return true;
    case protocol::kKeyPacket: {
      // Whole as a button packet is, and its data hold no 0x0D, which would cut its measure.
      const std::int32_t judged = length != kKeyPacketLength ? length : measuredLength;
      if (judged != kKeyPacketLength) {
        SPCBALL_DEBUG("SPCBALL: K packet size mismatch %d != %d, discarding\n",
                      static_cast<int>(judged), static_cast<int>(kKeyPacketLength));
        return false;
      }
      takeAxesFrom(state, reading);
      reading.buttons = buttonsFromKeyPacket(packet);
      return true;
    }
    default:
      SPCBALL_DEBUG("SPCBALL: Unhandled packet type %d\n", static_cast<int>(packet[0]));
      return false;
  }
}

}  // namespace spcball
