/*
 * Checks how framed packets turn into SpcballEvent records, by feeding wire bytes to a fake device
 * and reading back what the recording host received. Bytes go in through FakeDevice::feed and the
 * driver's RawEvents, and results come out in the host's event list and log. The driver state
 * behind state() supplies what an event carries over from earlier packets, so several tests write
 * to it before feeding. The host has to be reset before the device is configured, because
 * configuring uses the host's options and scripted reads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "spcball/internal.h"
#include "tests/driver/fake_host.h"
#include "tests/driver/packets.h"

namespace spcball::testing {
namespace {

using namespace std::string_literals;

// Both axis groups are on and SPCBALL_DOMINANT_AXIS_ONLY is left out, so one motion packet can
// show six nonzero axes in its event.
constexpr std::uint32_t kAllAxes = SPCBALL_TRANS_ENABLE | SPCBALL_ROT_ENABLE;

// GoogleTest builds a new fixture object for each test, so the device and its stored axes and
// buttons do not carry over from one test to the next.
class DecodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetFakeHost();
    device.configureQuietly(kAllAxes);
  }
  // The event the next packet posts; fails the test when it posts none or several.
  SpcballEvent postOne(const Bytes& packet) {
    // Earlier events are dropped so that the count below covers this packet alone.
    fakeHost().events.clear();
    device.feed(packet);
    EXPECT_EQ(fakeHost().events.size(), 1u);
    // EXPECT_EQ lets the test run on, so an empty list has to be answered with a blank event:
    // back() on an empty vector is undefined.
    return fakeHost().events.empty() ? SpcballEvent{} : fakeHost().events.back().record;
  }
  FakeDevice device;
};

// The low five bits of the first data byte become bits 7 to 11, bit 7 of the second becomes bit 6,
// and the low six bits of the second stay in place. So 0x0D, 0x01 gives 13 * 128 + 1 = 1665, and
// 0x00, 0x40 gives 0 because bit 6 of the second byte does not count.
TEST_F(DecodingTest, ButtonPackets) {
  struct Case {
    std::uint8_t first, second;
    std::uint32_t buttons;
  };
  for (const Case& c :
       {Case{0xFF, 0xFF, 4095}, Case{0x1F, 0x00, 3968}, Case{0x00, 0x80, 64}, Case{0x00, 0x40, 0},
        Case{0x1F, 0x3F, 4031}, Case{0x01, 0x02, 130}, Case{0x0D, 0x01, 1665}}) {
    // The casts make the message show numbers; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(postOne(buttonPacket(c.first, c.second)).buttons, c.buttons)
        << int(c.first) << " " << int(c.second);
  }
}

TEST_F(DecodingTest, ButtonAndKeyPacketsCarryTheLastReportedAxes) {
  // Written straight into the driver's state, as if an earlier motion packet had reported these
  // values. Neither packet below holds axis data, so -70 and 4000 can only come from here.
  device.state().x = -70;
  device.state().c = 4000;
  EXPECT_EQ(postOne(buttonPacket(0x00, 0x01)), eventOf(-70, 0, 0, 0, 0, 4000, 1));
  EXPECT_EQ(postOne(bytesOf("K\x01\x30\r"s)), eventOf(-70, 0, 0, 0, 0, 4000, 3));
}

TEST_F(DecodingTest, KeyPacketsReplaceTheWholeButtonSet) {
  struct Case {
    std::uint8_t bits;
    std::uint32_t buttons;
  };
  // Only bits 0x20 and 0x10 of the second data byte count: 0x20 gives button 1, 0x10 gives button
  // 2, and 0xCF, which has neither, gives 0. The first data byte, 0x7A here, must leave no trace
  // in the result.
  for (const Case& c : {Case{0x20, 1}, Case{0x10, 2}, Case{0x30, 3}, Case{0xCF, 0}}) {
    // Sets all twelve buttons first, so that a result of 1 shows the old set was replaced and not
    // merged with the new one.
    postOne(buttonPacket(0xFF, 0xFF));
    EXPECT_EQ(postOne({'K', 0x7A, c.bits, '\r'}).buttons, c.buttons) << int(c.bits);
  }
}

TEST_F(DecodingTest, MotionPackets) {
  // A motion packet holds no buttons, so its event has to take them from the state. 0x801 sets the
  // lowest and the highest of the twelve.
  device.state().buttons = 0x801;
  EXPECT_EQ(postOne(motionPacket(100, -200, 300, -400, 500, -600)),
            eventOf(100, -200, 300, -400, 500, -600, 0x801));
}

// A motion packet as the device sends it: "D", then the data of positions 1 to 14 escaped, CR.
Bytes motionPacketOf(const Bytes& data) {
  // The type and the closing CR go in raw and only the data is escaped, so a data byte 0x0D cannot
  // be taken for the end of the packet.
  Bytes out{'D'};
  for (std::uint8_t byte : data) {
    appendEscaped(out, byte);
  }
  out.push_back('\r');
  return out;
}

// Period 7 and the values 100, -200, 300, -400, 500, -600.
const Bytes kMotionData = {0x00, 0x07, 0x00, 0x64, 0xFF, 0x38, 0x01,
                           0x2C, 0xFE, 0x70, 0x01, 0xF4, 0xFD, 0xA8};

// The motion data with the data byte 0x0D at `position` of the packet.
Bytes withCrAt(std::size_t position) {
  // Positions count the type as 0, hence the -1 on the index; `position` must lie between 1 and
  // 14.
  Bytes data = kMotionData;
  data[position - 1] = 0x0D;
  return data;
}

// A motion packet that lost its "D" on the line, its first data byte being `first`.
Bytes motionWithoutItsType(std::uint8_t first) {
  // `first` takes the place of the first period byte, so once the "D" is gone it stands where the
  // type is read. What is left is 15 bytes: `first`, 13 data bytes and the CR.
  Bytes data = kMotionData;
  data[0] = first;
  Bytes packet = motionPacketOf(data);
  packet.erase(packet.begin());
  return packet;
}

// The whole motion packet without `count` bytes from `from` on.
Bytes cutFrom(std::ptrdiff_t from, std::ptrdiff_t count) {
  // None of the bytes in kMotionData needs an escape, so `from` is both the offset on the line and
  // the position in the unescaped packet: 0 is the type, 1 to 14 are data and 15 is the CR.
  Bytes cut = motionPacketOf(kMotionData);
  cut.erase(cut.begin() + from, cut.begin() + from + count);
  return cut;
}

// Packets of the three known types are decoded at fixed positions and posted only when whole,
// judged by their length after unescaping up to the CR that ended them on the line; any other
// type is dropped.
TEST_F(DecodingTest, OnlyWholePacketsOfAKnownTypeArePosted) {
  // An empty `posted` marks a packet that must be dropped. Such a case needs a `message`, because
  // the pointer is handed to std::string::find.
  struct Case {
    const char* label;
    Bytes packet;
    std::optional<SpcballEvent> posted;
    const char* message;  // for a packet that is dropped
  };
  constexpr std::uint32_t kButtons = 0x801;
  // Every axis value stays below 5000 in size, so from a state of zeros the limiter lets each one
  // through and the events show the decoded bytes themselves.
  const SpcballEvent reference = eventOf(100, -200, 300, -400, 500, -600, kButtons);
  // A 0x0D in motion data replaces one byte of a big-endian word: at 3 it turns 0x0064 into 0x0D64
  // = 3428, at 4 into 0x000D = 13. At 1 and 2 it falls on the period, which no event shows. Motion
  // and button packets keep such a byte as data, while a key packet with one at 1 or 2 is expected
  // to be dropped with the size counted up to it, 2 or 3.
  const Case cases[] = {
      {"motion, whole", motionPacketOf(kMotionData), reference, nullptr},
      {"motion, 0x0D at 1", motionPacketOf(withCrAt(1)), reference, nullptr},
      {"motion, 0x0D at 2", motionPacketOf(withCrAt(2)), reference, nullptr},
      {"motion, 0x0D at 3", motionPacketOf(withCrAt(3)),
       eventOf(3428, -200, 300, -400, 500, -600, kButtons), nullptr},
      {"motion, 0x0D at 4", motionPacketOf(withCrAt(4)),
       eventOf(13, -200, 300, -400, 500, -600, kButtons), nullptr},
      {"motion, 0x0D at 5", motionPacketOf(withCrAt(5)),
       eventOf(100, 3384, 300, -400, 500, -600, kButtons), nullptr},
      {"motion, 0x0D at 6", motionPacketOf(withCrAt(6)),
       eventOf(100, -243, 300, -400, 500, -600, kButtons), nullptr},
      {"motion, 0x0D at 7", motionPacketOf(withCrAt(7)),
       eventOf(100, -200, 3372, -400, 500, -600, kButtons), nullptr},
      {"motion, 0x0D at 8", motionPacketOf(withCrAt(8)),
       eventOf(100, -200, 269, -400, 500, -600, kButtons), nullptr},
      {"motion, 0x0D at 9", motionPacketOf(withCrAt(9)),
       eventOf(100, -200, 300, 3440, 500, -600, kButtons), nullptr},
      {"motion, 0x0D at 10", motionPacketOf(withCrAt(10)),
       eventOf(100, -200, 300, -499, 500, -600, kButtons), nullptr},
      {"motion, 0x0D at 11", motionPacketOf(withCrAt(11)),
       eventOf(100, -200, 300, -400, 3572, -600, kButtons), nullptr},
      {"motion, 0x0D at 12", motionPacketOf(withCrAt(12)),
       eventOf(100, -200, 300, -400, 269, -600, kButtons), nullptr},
      {"motion, 0x0D at 13", motionPacketOf(withCrAt(13)),
       eventOf(100, -200, 300, -400, 500, 3496, kButtons), nullptr},
      {"motion, 0x0D at 14", motionPacketOf(withCrAt(14)),
       eventOf(100, -200, 300, -400, 500, -755, kButtons), nullptr},
      {"motion, one byte short", cutFrom(9, 1), std::nullopt,
       "SPCBALL: D packet size mismatch 15 != 16, discarding\n"},
      {"motion, its last data byte lost", cutFrom(14, 1), std::nullopt,
       "SPCBALL: D packet size mismatch 15 != 16, discarding\n"},
      {"motion, three bytes short", cutFrom(4, 3), std::nullopt,
       "SPCBALL: D packet size mismatch 13 != 16, discarding\n"},
      {"motion, ten bytes short", cutFrom(2, 10), std::nullopt,
       "SPCBALL: D packet size mismatch 6 != 16, discarding\n"},
      {"motion, a CR behind the type",
       {'D', '\r'},
       std::nullopt,
       "SPCBALL: D packet size mismatch 2 != 16, discarding\n"},
      {"motion, short, with a 0x0D", bytesOf("D\x00\x07^M\x00\x10\r"s), std::nullopt,
       "SPCBALL: D packet size mismatch 7 != 16, discarding\n"},
      {"motion, one byte long", join({cutFrom(15, 1), bytesOf("\x00\r"s)}), std::nullopt,
       "SPCBALL: D packet size mismatch 17 != 16, discarding\n"},
      {"button, a 0x0D among its data", buttonPacket(0x0D, 0x01), eventOf(0, 0, 0, 0, 0, 0, 1665),
       nullptr},
      {"button, escapes", bytesOf(".^^^S\r"s), eventOf(0, 0, 0, 0, 0, 0, (0x1E << 7) | 0x13),
       nullptr},
      {"button, a CR behind the type",
       {'.', '\r'},
       std::nullopt,
       "SPCBALL: . packet size mismatch 2 != 4, discarding\n"},
      {"button, one data byte", bytesOf(".A\r"s), std::nullopt,
       "SPCBALL: . packet size mismatch 3 != 4, discarding\n"},
      {"button, one byte long", bytesOf("._\x01\x00\r"s), std::nullopt,
       "SPCBALL: . packet size mismatch 5 != 4, discarding\n"},
      {"button, a 0x0D behind its data", bytesOf(".\x01\x02^M\r"s), std::nullopt,
       "SPCBALL: . packet size mismatch 5 != 4, discarding\n"},
      {"button, its CR lost before a motion packet",
       join({bytesOf(".\x01\x02"s), motionPacketOf(kMotionData)}), std::nullopt,
       "SPCBALL: . packet size mismatch 19 != 4, discarding\n"},
      {"button, a motion packet that lost its D", motionWithoutItsType('.'), std::nullopt,
       "SPCBALL: . packet size mismatch 15 != 4, discarding\n"},
      {"key, whole", bytesOf("K\x01\x30\r"s), eventOf(0, 0, 0, 0, 0, 0, 3), nullptr},
      {"key, one byte long", bytesOf("K\x00\x20\x00\r"s), std::nullopt,
       "SPCBALL: K packet size mismatch 5 != 4, discarding\n"},
      {"key, a 0x0D behind its data", bytesOf("K\x00\x20^M\r"s), std::nullopt,
       "SPCBALL: K packet size mismatch 5 != 4, discarding\n"},
      {"key, a 0x0D at 1", bytesOf("K^M\x20\r"s), std::nullopt,
       "SPCBALL: K packet size mismatch 2 != 4, discarding\n"},
      {"key, a 0x0D at 2", bytesOf("K\x00^M\r"s), std::nullopt,
       "SPCBALL: K packet size mismatch 3 != 4, discarding\n"},
      {"key, a CR behind the type", bytesOf("K\r"s), std::nullopt,
       "SPCBALL: K packet size mismatch 2 != 4, discarding\n"},
      {"key, a motion packet that lost its D", motionWithoutItsType('K'), std::nullopt,
       "SPCBALL: K packet size mismatch 15 != 4, discarding\n"},
      {"type 200", bytesOf("\xc8\x01\x02\r"s), std::nullopt,
       "SPCBALL: Unhandled packet type 200\n"},
      {"a CR alone", {'\r'}, std::nullopt, "SPCBALL: Unhandled packet type 13\n"},
      {"type 0", bytesOf("\x00\r"s), std::nullopt, "SPCBALL: Unhandled packet type 0\n"},
      {"a lower-case d", bytesOf("d\r"s), std::nullopt, "SPCBALL: Unhandled packet type 100\n"},
      {"a motion packet that lost its D to a period byte 0", cutFrom(0, 1), std::nullopt,
       "SPCBALL: Unhandled packet type 0\n"},
  };
  for (const Case& c : cases) {
    for (const bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (byteByByte ? ", byte by byte" : ""));
      resetFakeHost();
      // A new device for each run, because the axes a posted packet leaves in the state would
      // change what the limiter does with the next one.
      FakeDevice fresh;
      fresh.configureQuietly(kAllAxes);
      fresh.state().buttons = kButtons;
      // A copy taken before feeding, so that the comparison at the end can show that a dropped
      // packet changed nothing in the state.
      const SpcballPrivate before = fresh.state();
      // The mismatch and unhandled type messages are written only while debugging. This has to
      // come after resetFakeHost(), which clears the flag.
      ddxDebug = 1;
      if (byteByByte) {
        for (std::uint8_t byte : c.packet) {
          fresh.feed({byte});
        }
      } else {
        fresh.feed(c.packet);
      }
      ddxDebug = 0;
      const std::string& log = fakeHost().log;
      if (c.posted) {
        // An assertion that stops the test, because back() below needs at least one event.
        ASSERT_EQ(fakeHost().events.size(), 1u);
        EXPECT_EQ(fakeHost().events.back().record, *c.posted);
        EXPECT_EQ(log.find("mismatch"), std::string::npos) << log;
        // Goes on to the next way of feeding. The checks below are for dropped packets and would
        // use the null `message`.
        continue;
      }
      EXPECT_TRUE(fakeHost().events.empty());
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
      // The raw axis message must be missing too, which shows that the size is checked before any
      // axis is decoded.
      EXPECT_EQ(log.find("RAW AXIS DATA"), std::string::npos) << log;
      EXPECT_EQ(std::memcmp(&before, &fresh.state(), sizeof before), 0);
    }
  }
}

// The first message shows the values as read, the second what the limiter and the clamp made of
// them. With x last at 2000, a reading of 9000 becomes 3000; a and b start from 0 and move by 500
// to 500 and -500; -12 and 5 pass unchanged.
TEST_F(DecodingTest, RawMessages) {
  ddxDebug = 1;
  device.state().x = 2000;
  postOne(motionPacket(9000, -12, 0, 7000, -32768, 5));
  EXPECT_NE(fakeHost().log.find("SPCBALL: 1 RAW AXIS DATA: *X: 09000 *Y: -0012 *Z: 00000\n"
                                "                        *A: 07000 *B: -32768 *C: 00005\n"
                                "SPCBALL: 2 RAW AXIS DATA: *X: 03000 *Y: -0012 *Z: 00000\n"
                                "                          *A: 00500 *B: -0500 *C: 00005\n"),
            std::string::npos)
      << fakeHost().log;
}

// One axis for one packet: the value last reported, the reading that arrives and the value that
// must be reported for it.
struct LimitCase {
  char axis;
  std::int32_t last;
  std::int16_t fromPacket;
  std::int32_t reported;
  friend void PrintTo(const LimitCase& c, std::ostream* out) {
    *out << c.axis << ": last " << c.last << ", read " << c.fromPacket;
  }
};

// Takes the reset host, the configured device and postOne() from DecodingTest and adds only the
// parameter.
class LimiterTest : public DecodingTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimiterTest, LimitsThenClamps) {
  const LimitCase& c = GetParam();
  std::int16_t values[6] = {0, 0, 0, 0, 0, 0};
  // Pointers to members in the order of "xyzabc", so that one index picks the same axis in the
  // state, the packet and the event. A letter outside that string would give an index far beyond
  // the arrays.
  std::int32_t SpcballPrivate::*stored[6] = {&SpcballPrivate::x, &SpcballPrivate::y,
                                             &SpcballPrivate::z, &SpcballPrivate::a,
                                             &SpcballPrivate::b, &SpcballPrivate::c};
  const int axis = static_cast<int>(std::string("xyzabc").find(c.axis));
  device.state().*stored[axis] = c.last;
  values[axis] = c.fromPacket;
  const SpcballEvent event =
      postOne(motionPacket(values[0], values[1], values[2], values[3], values[4], values[5]));
  std::int32_t reported[6] = {event.x, event.y, event.z, event.a, event.b, event.c};
  EXPECT_EQ(reported[axis], c.reported);
  // The limited value has to be stored as well, since the next reading is measured against it.
  EXPECT_EQ(device.state().*stored[axis], c.reported);
}

// The expected values follow one rule. A reading whose size exceeds that of the last value by more
// than 5000 is replaced by the last value moved 1000 (x, y, z) or 500 (a, b, c) towards the
// reading's sign; the result is then clamped to 10000 or 5000. From 0, 5000 passes but 5001 gives
// 1000. From 10000, -16000 gives 9000, while from 8000, -8000 passes because the sizes are equal.
INSTANTIATE_TEST_SUITE_P(
    Axes, LimiterTest,
    ::testing::Values(LimitCase{'x', 2000, 9000, 3000}, LimitCase{'x', -3000, 9000, -2000},
                      LimitCase{'x', 0, -12000, -1000}, LimitCase{'x', 9500, 16000, 10000},
                      LimitCase{'x', 6000, 11000, 10000}, LimitCase{'x', 8000, -8000, -8000},
                      LimitCase{'x', 9000, 0, 0}, LimitCase{'x', 0, 5000, 5000},
                      LimitCase{'x', 0, 5001, 1000}, LimitCase{'x', 10000, -16000, 9000},
                      LimitCase{'x', 0, 10001, 1000}, LimitCase{'x', 9000, 10001, 10000},
                      LimitCase{'x', -9000, -10001, -10000}, LimitCase{'x', 0, 32767, 1000},
                      LimitCase{'y', 0, -32768, -1000}, LimitCase{'z', -10000, -16000, -10000},
                      LimitCase{'a', 0, 5001, 500}, LimitCase{'a', 0, 5000, 5000},
                      LimitCase{'a', 1000, 7000, 1500}, LimitCase{'a', 2000, 7000, 5000},
                      LimitCase{'a', -5000, 20000, -4500}, LimitCase{'a', 0, -32768, -500},
                      LimitCase{'b', 4000, -5001, -5000}, LimitCase{'c', 0, -5000, -5000}),
    [](const ::testing::TestParamInfo<LimitCase>& info) {
      const LimitCase& c = info.param;
      // GoogleTest accepts only letters, digits and underscores in these names, so a minus sign
      // becomes "m": x from -3000 with 9000 is named x_m3000_9000. The names must also differ from
      // each other, which they do as long as no case is repeated.
      auto number = [](std::int32_t v) { return (v < 0 ? "m" : "") + std::to_string(std::abs(v)); };
      return std::string(1, c.axis) + "_" + number(c.last) + "_" + number(c.fromPacket);
    });

// Feeds the same reading again and again, so each step starts from the value reported before. For
// x at 9000 the steps end at 4000, because 9000 - 4000 is no longer more than 5000 and the reading
// passes. For a at 7000 that happens at 2000, and the clamp then makes it 5000.
TEST_F(DecodingTest, SteadyLargeReadingsAreApproachedStepByStep) {
  struct Case {
    const char* label;
    std::int32_t startX;
    std::int16_t x, a;
    std::vector<std::int32_t> reported;  // of the axis that moves
  };
  const Case cases[] = {
      {"x 9000", 0, 9000, 0, {1000, 2000, 3000, 4000, 9000, 9000}},
      {"a 7000", 0, 0, 7000, {500, 1000, 1500, 2000, 5000, 5000}},
      {"x 9000 from -3000", -3000, 9000, 0, {-2000, -1000, 0, 1000, 2000, 3000, 4000, 9000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Overwrites the whole state, so that nothing of the case before it stays behind and only x
    // has a starting value.
    device.state() = SpcballPrivate{kAllAxes, c.startX, 0, 0, 0, 0, 0, 0, 0};
    for (std::int32_t expected : c.reported) {
      const SpcballEvent event = postOne(motionPacket(c.x, 0, 0, c.a, 0, 0));
      EXPECT_EQ(c.x != 0 ? event.x : event.a, expected);
    }
  }
}

}  // namespace
}  // namespace spcball::testing
