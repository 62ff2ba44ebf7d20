/*
 * Checks the encoder in three ways: fixed packets against their exact wire bytes, then all button
 * sets and a run of random motion packets by undoing the escapes and reading the values back. The
 * fixed cases pin down the layout; the round trips show that no value is lost and that a CR
 * appears only as the end of a packet.
 */
#include "sim/packets.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/sim/wire.h"

namespace spcball::sim {
namespace {

using testing::Bytes;

// The name becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct EncodingCase {
  const char* name;
  Packet packet;
  Bytes wire;
};

class EncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTest, GivesTheWireBytes) {
  EXPECT_EQ(encodePacket(GetParam().packet), GetParam().wire);
}

MotionPacket motion(std::uint16_t period, std::array<std::int16_t, 6> axes) {
  return MotionPacket{period, axes};
}

// An escaped byte travels as a caret and the byte plus 0x40, so 0x0D becomes ^M; a caret is
// doubled. Both button bytes have bit 6 set, which is why button 6 moves to bit 7 of the second
// byte: 0x0040 gives 0xC0. Buttons 7 to 11 fill the low five bits of the first. Buttons 1 to 4
// give 0x40 + 0x1E = 0x5E, a caret, hence the escape.
INSTANTIATE_TEST_SUITE_P(
    Packets, EncodingTest,
    ::testing::Values(
        EncodingCase{"MotionBigEndian",
                     motion(1, {100, -200, 300, -400, 500, -600}),
                     {'D', 0x00, 0x01, 0x00, 0x64, 0xFF, 0x38, 0x01, 0x2C, 0xFE, 0x70, 0x01, 0xF4,
                      0xFD, 0xA8, 0x0D}},
        EncodingCase{"MotionEscapesCrXonXoffAndCaret",
                     motion(0x0D11, {0x135E, 0x0A0D, 0, 0, 0, -1}),
                     {'D', '^', 'M', '^', 'Q', '^', 'S', '^',  '^',  0x0A, '^',
                      'M', 0,   0,   0,   0,   0,   0,   0xFF, 0xFF, 0x0D}},
        EncodingCase{"NoButtons", ButtonPacket{0}, {'.', 0x40, 0x40, 0x0D}},
        EncodingCase{"AllButtons", ButtonPacket{0x0FFF}, {'.', 0x5F, 0xFF, 0x0D}},
        EncodingCase{"ButtonSixInBitSeven", ButtonPacket{0x0040}, {'.', 0x40, 0xC0, 0x0D}},
        EncodingCase{"ButtonsSevenToEleven", ButtonPacket{0x0F80}, {'.', 0x5F, 0x40, 0x0D}},
        EncodingCase{"ButtonsThatMakeACaret", ButtonPacket{0x001E}, {'.', 0x40, '^', '^', 0x0D}},
        EncodingCase{"ButtonsAboveElevenNotSent", ButtonPacket{0xF000}, {'.', 0x40, 0x40, 0x0D}},
        EncodingCase{"NoKeys", KeyPacket{0}, {'K', 0x40, 0x40, 0x0D}},
        EncodingCase{"KeyZeroInBitFive", KeyPacket{1}, {'K', 0x40, 0x60, 0x0D}},
        EncodingCase{"KeyOneInBitFour", KeyPacket{2}, {'K', 0x40, 0x50, 0x0D}},
        EncodingCase{"BothKeys", KeyPacket{3}, {'K', 0x40, 0x70, 0x0D}},
        EncodingCase{"KeysAboveOneNotSent", KeyPacket{0xFC}, {'K', 0x40, 0x40, 0x0D}}),
    [](const ::testing::TestParamInfo<EncodingCase>& info) { return info.param.name; });

// Every button set survives the trip, and no packet carries a raw CR, XON or XOFF before its end.
TEST(Encoding, EveryButtonSetReadsBackAndTravelsSafely) {
  for (unsigned buttons = 0; buttons < 4096; ++buttons) {
    const Bytes wire = encodePacket(ButtonPacket{static_cast<std::uint16_t>(buttons)});
    // Stops before the last byte, which is the CR that ends the packet. Adding to index instead of
    // subtracting from size() keeps the bound right for an empty result too.
    for (std::size_t index = 0; index + 1 < wire.size(); ++index) {
      ASSERT_NE(wire[index], 0x0D) << buttons;
      ASSERT_NE(wire[index], 0x11) << buttons;
      ASSERT_NE(wire[index], 0x13) << buttons;
    }
    const Bytes plain = testing::unescape(wire);
    ASSERT_EQ(plain.size(), 4u) << buttons;
    EXPECT_EQ(testing::buttonsOf(plain), buttons);
  }
}

TEST(Encoding, MotionValuesReadBackAtTheirPositions) {
  // The fixed seed gives the same packets on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> value(-32768, 32767);
  for (int round = 0; round < 2000; ++round) {
    // The cast wraps negative values, so the period covers its full range: -1 becomes 65535.
    MotionPacket packet{static_cast<std::uint16_t>(value(random)), {}};
    for (std::int16_t& axis : packet.axes) {
      axis = static_cast<std::int16_t>(value(random));
    }
    const Bytes wire = encodePacket(packet);
    ASSERT_EQ(std::count(wire.begin(), wire.end(), 0x0D), 1);
    ASSERT_EQ(wire.back(), 0x0D);
    const Bytes plain = testing::unescape(wire);
    ASSERT_EQ(plain.size(), 16u);
    ASSERT_EQ(plain[0], 'D');
    for (std::size_t axis = 0; axis < 6; ++axis) {
      // The type and the two period bytes come first, so axis 0 is at 3 and 4 and axis 5 at 13 and
      // 14, high byte first. The cast restores the sign: 0xFF and 0x38 make 65336, which becomes
      // -200.
      const auto read = static_cast<std::int16_t>((plain[3 + 2 * axis] << 8) | plain[4 + 2 * axis]);
      ASSERT_EQ(read, packet.axes[axis]);
    }
  }
}

}  // namespace
}  // namespace spcball::sim
