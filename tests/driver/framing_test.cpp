/*
 * Checks how RawEvents queues incoming bytes, cuts them into packets at each CR, unescapes them
 * and passes them on, whatever the sizes of the calls they arrive in. Bytes left without a CR wait
 * in the device's queue for a later call, so many tests check the queue length next to the events
 * and the log. Fixed streams cover single rules and limits, such as the 1024-byte buffer and the
 * full queue. Random streams are compared with a separate reference unescaper. Tests that read
 * messages set ddxDebug after configuring, since resetting the host clears it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "spcball/internal.h"
#include "tests/driver/fake_host.h"
#include "tests/driver/packets.h"

namespace spcball::testing {
namespace {

using namespace std::string_literals;

// With both axis groups on and no dominant axis filter, events show all six decoded values.
constexpr std::uint32_t kAllAxes = SPCBALL_TRANS_ENABLE | SPCBALL_ROT_ENABLE;

class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetFakeHost();
    device.configureQuietly(kAllAxes);
  }
  // An ASSERT in a helper leaves only the helper, so after a failure the calling test still runs
  // its own checks.
  void feedByteByByte(const Bytes& stream) {
    for (std::uint8_t byte : stream) {
      ASSERT_EQ(device.feed({byte}), 0);
    }
  }
  // Searches again from one character behind each hit, so overlapping occurrences would be counted
  // as well.
  std::size_t countOf(const std::string& text) const {
    std::size_t count = 0;
    for (std::size_t at = fakeHost().log.find(text); at != std::string::npos;
         at = fakeHost().log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }
  FakeDevice device;
};

// Streams fed in one run and again byte by byte must post the same events.
struct StreamCase {
  const char* label;
  // GoogleTest finds this by argument-dependent lookup and prints the label of a failing case
  // instead of its raw bytes.
  friend void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.label; }
  Bytes stream;
  std::vector<SpcballEvent> events;
};

// Both tests below run for every stream and compare with the same expected events, so a difference
// between the two ways of feeding shows up as a failure in one of them.
class StreamTest : public FramingTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, InOneRun) {
  EXPECT_EQ(device.feed(GetParam().stream), 0);
  EXPECT_EQ(postedEvents(), GetParam().events);
}

TEST_P(StreamTest, ByteByByte) {
  feedByteByByte(GetParam().stream);
  EXPECT_EQ(postedEvents(), GetParam().events);
}

// In EscapedDataBytes z is 0x5E0D = 24077, which the limiter turns into a first step of 1000,
// while the other words are small enough to pass. In SeveralPacketsAndATail the button packet
// repeats the axes before it, its 130 (1 * 128 + 2) stays in the next motion event, and the
// unfinished "D" posts nothing. The 0x11 and 0x13 among the key packet's bytes vanish, leaving
// four bytes and button 1.
INSTANTIATE_TEST_SUITE_P(
    Streams, StreamTest,
    ::testing::Values(StreamCase{"OneMotionPacket",
                                 motionPacket(100, -200, 300, -400, 500, -600),
                                 {eventOf(100, -200, 300, -400, 500, -600, 0)}},
                      StreamCase{"EscapedDataBytes",
                                 motionPacket(0x0D11, 0x135E, 0x5E0D, 0x1113, 0x0A0A, -1),
                                 {eventOf(3345, 4958, 1000, 4371, 2570, -1, 0)}},
                      StreamCase{"SeveralPacketsAndATail",
                                 join({motionPacket(1, 2, 3, 4, 5, 6),
                                       buttonPacket(0x01, 0x02),
                                       motionPacket(-1, -2, -3, -4, -5, -6),
                                       {'D', 0x00, 0x01}}),
                                 {eventOf(1, 2, 3, 4, 5, 6, 0), eventOf(1, 2, 3, 4, 5, 6, 130),
                                  eventOf(-1, -2, -3, -4, -5, -6, 130)}},
                      StreamCase{"FlowControlBytesAmongData",
                                 bytesOf("K\x11\x00\x13\x20\r"s),
                                 {eventOf(0, 0, 0, 0, 0, 0, 1)}},
                      StreamCase{"DroppedPacketsBetween",
                                 join({bytesOf("\xc8xyz\r"), bytesOf("\r"),
                                       buttonPacket(0x00, 0x80), bytesOf("K\x00\x20\x00\r"s)}),
                                 {eventOf(0, 0, 0, 0, 0, 0, 64)}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.label; });

TEST_F(FramingTest, APacketSplitOverCallsIsFramedWhenItsCrArrives) {
  const Bytes first = join({motionPacket(10, 0, 0, 0, 0, 0), motionPacket(20, 0, 0, 0, 0, 0)});
  const Bytes third = motionPacket(30, 0, 0, 0, 0, 0);
  // One call brings two whole packets and the first three bytes of a third. The whole ones must be
  // posted at once and the three bytes must stay queued.
  device.feed(join({first, Bytes(third.begin(), third.begin() + 3)}));
  EXPECT_EQ(postedEvents(),
            (std::vector{eventOf(10, 0, 0, 0, 0, 0, 0), eventOf(20, 0, 0, 0, 0, 0, 0)}));
  EXPECT_EQ(iqQueueLen(&device.queue), 3);
  // The remaining bytes complete the third packet, which is only possible if the queue kept its
  // beginning.
  device.feed(Bytes(third.begin() + 3, third.end()));
  EXPECT_EQ(postedEvents().back(), eventOf(30, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(iqQueueLen(&device.queue), 0);
}

// Each "." packet's two data bytes become its button set, so the unescaped bytes show through.
TEST_F(FramingTest, Unescaping) {
  struct Case {
    const char* label;
    std::string raw;
    std::string log;
    std::uint32_t buttons;
  };
  // ql counts the queued raw bytes and bl the bytes after unescaping, CR included. In ".^J^M\r"
  // six raw bytes become four, yet the packet length is 3, because it is measured up to the first
  // 0x0D and here that is data; the packet is still posted. An unknown escape keeps the byte
  // behind the "^": "A" is 0x41, whose low five bits give 1. A raw 0x11 is dropped, but behind a
  // "^" it is kept as data.
  const Case cases[] = {
      {"line feed and CR", ".^J^M\r", "ql = 6, bl = 4 packet length = 3\n", (0x0A << 7) | 0x0D},
      {"XON and XOFF", ".^Q^S\r", "ql = 6, bl = 4 packet length = 4\n", (0x11 << 7) | 0x13},
      {"escape itself", ".^^A\r", "ql = 5, bl = 4 packet length = 4\n", (0x1E << 7) | 0x01},
      {"raw flow control dropped", ".\x11\x05\x13\x06\r", "ql = 6, bl = 4 packet length = 4\n",
       (0x05 << 7) | 0x06},
      {"unknown escape", ".^A\x01\r",
       "SPCBALL: Unknown escape character: 41\nSPCBALL: Processing packet: ql = 5, bl = 4 "
       "packet length = 4\n",
       (0x01 << 7) | 0x01},
      {"escaped XON byte", ".^\x11\x02\r",
       "SPCBALL: Unknown escape character: 11\nSPCBALL: Processing packet: ql = 5, bl = 4 "
       "packet length = 4\n",
       (0x11 << 7) | 0x02},
  };
  ddxDebug = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakeHost().log.clear();
    fakeHost().events.clear();
    device.feed(bytesOf(c.raw));
    EXPECT_NE(fakeHost().log.find(c.log), std::string::npos) << fakeHost().log;
    // The indexing below needs an event to exist, so a missing one has to stop the test here.
    ASSERT_EQ(fakeHost().events.size(), 1u);
    EXPECT_EQ(fakeHost().events[0].record.buttons, c.buttons);
  }
}

// The CR counts as the end of the packet even behind a "^", since a 0x0D in the data travels as
// "^M". Here it is reported as unknown escape 0d and still stored, so three raw bytes become "X"
// and the CR, two in all.
TEST_F(FramingTest, AnEscapeBeforeTheCrStillEndsThePacket) {
  ddxDebug = 1;
  device.feed(bytesOf("X^\r"));
  EXPECT_EQ(fakeHost().log,
            "SPCBALL ***************  RawEvents call with size = 3\n"
            "SPCBALL: Unknown escape character: 0d\n"
            "SPCBALL: Processing packet: ql = 3, bl = 2 packet length = 2\n"
            "SPCBALL: Unhandled packet type 88\n"
            "SPCBALL: RawEvents returning, iqQueueLen(pQueue) == 0\n");
  EXPECT_TRUE(fakeHost().events.empty());
}

TEST_F(FramingTest, MessagesOfOneCall) {
  ddxDebug = 1;
  // A whole button packet and the first two bytes of a key packet. The second data byte 0x21 gives
  // buttons = 33, and the last message says that the rest holds no CR yet.
  device.feed(join({buttonPacket(0x00, 0x21), bytesOf("K\x00"s)}));
  EXPECT_EQ(fakeHost().log,
            "SPCBALL ***************  RawEvents call with size = 6\n"
            "SPCBALL: Processing packet: ql = 6, bl = 4 packet length = 4\n"
            "SPCBALL: COOKED: (0x2E) \n"
            "         x =     0, y =     0, z =     0\n"
            "         a =     0, b =     0, c =     0\n"
            "         buttons = 33\n"
            "SPCBALL: RawEvents returning, qp == 0 (no CR's)\n");
  fakeHost().log.clear();
  ddxDebug = 0;
  // Completes the waiting key packet: its second data byte 0x20 gives button 1. The event is
  // posted although no message is written.
  device.feed(bytesOf("\x20\r"));
  EXPECT_EQ(fakeHost().log, "") << "debug messages only while debugging";
  EXPECT_EQ(fakeHost().events.back().record.buttons, 1u);
}

TEST_F(FramingTest, SizeZeroLooksAtNothing) {
  // Puts a whole packet straight into the queue, without a RawEvents call that would frame it.
  for (std::uint8_t byte : buttonPacket(0x00, 0x01)) {
    iqQueuePush(&device.queue, byte);
  }
  ddxDebug = 1;
  // A size of 0 returns before the first message and leaves the queue alone, so a null data
  // pointer is fine here.
  EXPECT_EQ(device.device.RawEvents(&device.device, nullptr, 0, nullptr), 0);
  EXPECT_EQ(fakeHost().log, "");
  EXPECT_EQ(iqQueueLen(&device.queue), 4);
  EXPECT_TRUE(fakeHost().events.empty());

  // The next call with data frames the waiting packet as well, and the events keep the order in
  // which the bytes were queued.
  device.feed(buttonPacket(0x00, 0x02));
  EXPECT_EQ(postedEvents(),
            (std::vector{eventOf(0, 0, 0, 0, 0, 0, 1), eventOf(0, 0, 0, 0, 0, 0, 2)}));
}

// Unlike a size of 0, a negative size does not end the call early: the message is written and the
// queue is searched for packets.
TEST_F(FramingTest, NegativeSizePushesNothingButFramesWhatIsQueued) {
  for (std::uint8_t byte : buttonPacket(0x00, 0x03)) {
    iqQueuePush(&device.queue, byte);
  }
  ddxDebug = 1;
  // A valid packet for button set 4. Only the queued 3 may be posted, which shows that none of
  // these bytes was read as input.
  const std::uint8_t ignored[4] = {'.', 0, 4, '\r'};
  EXPECT_EQ(device.device.RawEvents(&device.device, nullptr, -4, ignored), 0);
  EXPECT_EQ(fakeHost().log.rfind("SPCBALL ***************  RawEvents call with size = -4\n", 0),
            0u);
  EXPECT_EQ(postedEvents(), std::vector{eventOf(0, 0, 0, 0, 0, 0, 3)});
}

// Without a queue the bytes have nowhere to go. The call still returns 0, and the closing message
// gives a queue length of 0.
TEST_F(FramingTest, MissingQueue) {
  device.device.pQueue = nullptr;
  ddxDebug = 1;
  EXPECT_EQ(device.feed(buttonPacket(0x00, 0x01)), 0);
  EXPECT_EQ(fakeHost().log,
            "SPCBALL ***************  RawEvents call with size = 4\n"
            "SPCBALL: RawEvents returning, iqQueueLen(pQueue) == 0\n");
  EXPECT_TRUE(fakeHost().events.empty());
}

TEST_F(FramingTest, AFullQueueDropsTheRestOfTheRun) {
  // 100 bytes of a button packet wait; the run completes it and brings 2049 more packets and the
  // start of one after them, 8200 bytes of which only 8092 fit.
  Bytes waiting{'.', 0x00, 0x7F};
  // Far longer than the 4 bytes of a button packet, so once its CR arrives it is dropped and posts
  // no event that would shift the numbering below.
  waiting.resize(100, 'x');
  device.feed(waiting);
  // Data bytes from 0x20 to 0x3F travel raw and give every packet its own buttons.
  auto first = [](int i) { return static_cast<std::uint8_t>(0x20 | (i >> 5 & 0x1F)); };
  auto second = [](int i) { return static_cast<std::uint8_t>(0x20 | (i & 0x1F)); };
  // Mirrors the button decoding for the two bytes above. The 0x20 of the first byte is masked
  // away, while that of the second stays as bit 5. For i = 33 both bytes are 0x21 and the buttons
  // are 1 * 128 + 0x21 = 161.
  auto buttons = [](int i) {
    return static_cast<std::uint32_t>((i >> 5 & 0x1F) << 7 | 0x20 | (i & 0x1F));
  };
  Bytes run{'\r'};
  for (int i = 0; i < 2049; ++i) {
    run.insert(run.end(), {'.', first(i), second(i), '\r'});
  }
  run.insert(run.end(), {'.', 0x00, 0x01});
  ASSERT_EQ(run.size(), 8200u);
  device.feed(run);

  // The run's CR ends the waiting packet, a button packet too long to be posted, so the packets
  // behind it are framed from their first byte on.
  const std::vector<PostedEvent>& events = fakeHost().events;
  // Of the 8092 bytes that fit, one is the CR of the waiting packet. The other 8091 make 2022
  // packets of 4 bytes and leave 3.
  ASSERT_EQ(events.size(), 2022u);
  for (int i = 0; i < 2022; ++i) {
    ASSERT_EQ(events[i].record.buttons, buttons(i)) << i;
  }
  // The 2023rd packet lost its CR with the rest of the run: its three bytes wait.
  EXPECT_EQ(iqQueueLen(&device.queue), 3);
  // The CR that was dropped is supplied here, which shows that the three bytes kept are the start
  // of packet 2022, counted from 0.
  device.feed({'\r'});
  EXPECT_EQ(fakeHost().events.back().record.buttons, buttons(2022));
}

TEST_F(FramingTest, AQueueDeeperThanTheBufferIsFramedPacketByPacket) {
  Bytes run;
  while (run.size() < 3000) {
    run.insert(run.end(), {'.', 0x00, 0x01, '\r'});
  }
  ddxDebug = 1;
  device.feed(run);
  // 3000 bytes are 750 packets of 4, and all of them must be posted although the queue starts out
  // almost three times as deep as the buffer.
  EXPECT_EQ(fakeHost().events.size(), 750u);
  // Passes start with 3000, 2996, ... queued; those above 1024 are cut to it.
  const std::size_t cutPasses = (3000 - 1028) / 4 + 1;
  EXPECT_EQ(countOf("exceeds internal buffer(1024).\n"), cutPasses);
  EXPECT_NE(fakeHost().log.find("SPCBALL: Que length(3000) exceeds internal buffer(1024).\n"
                                "SPCBALL: Processing packet: ql = 1024, bl = 4"),
            std::string::npos);
  EXPECT_NE(fakeHost().log.find("SPCBALL: Que length(1028) exceeds"), std::string::npos);
  EXPECT_EQ(fakeHost().log.find("SPCBALL: Que length(1024) exceeds"), std::string::npos);
  // One more than the cut passes, because the pass that finds exactly 1024 bytes reports the same
  // ql without having to cut.
  EXPECT_EQ(countOf("ql = 1024, bl = 4"), cutPasses + 1);
}

// With the CR as byte 1024 the packet just fills the buffer. It is framed and taken from the queue
// as usual, but its packet length reads 0, the value also given when there is no CR at all. The
// type is "x", 120, so it is dropped as unhandled.
TEST_F(FramingTest, TheLongestPacket) {
  ddxDebug = 1;
  Bytes packet(1023, 'x');
  packet.push_back('\r');
  device.feed(packet);
  EXPECT_NE(fakeHost().log.find("SPCBALL: Processing packet: ql = 1024, bl = 1024 packet length "
                                "= 0\nSPCBALL: Unhandled packet type 120\n"),
            std::string::npos);
  EXPECT_EQ(iqQueueLen(&device.queue), 0);
}

// A run without a CR that no packet can be is discarded up to the next CR, also when that CR
// comes in a later call, so the packets after it are framed as usual and nothing of the broken
// run is posted.
TEST_F(FramingTest, OverlongRunsAreDiscardedUpToTheirCr) {
  // `runs` are separate RawEvents calls. The message must give the length of the whole broken run
  // with its CR, however many calls it was spread over.
  struct Case {
    const char* label;
    std::vector<Bytes> runs;
    std::string discardMessage;
  };
  const Bytes noise600(600, 'n');
  const Bytes packet = buttonPacket(0x01, 0x02);
  // Each count adds up the runs before the good packet: 600 + 600 + 5 = 1205, and 1100 + 6 = 1106.
  // In the fourth case the last bytes before the end, "..." and the CR, have the form of a button
  // packet and must not be posted. The last case brings 8192 + 3000 + 1 = 11193 bytes, more than
  // the full queue held at first, so the start of the run has to be discarded before its CR
  // arrives.
  const Case cases[] = {
      {"in one run, with a CR behind the first 1024 bytes",
       {join({Bytes(1100, 'n'), {'\r'}, packet})},
       "SPCBALL: Discarded 1101 queued bytes: no CR in the first 1024\n"},
      {"over two runs, its CR in a third",
       {noise600, noise600, bytesOf("nnnn\r"), packet},
       "SPCBALL: Discarded 1205 queued bytes: no CR in the first 1024\n"},
      {"exactly 1024 bytes, then its CR",
       {Bytes(1024, 'n'), bytesOf("\r"), packet},
       "SPCBALL: Discarded 1025 queued bytes: no CR in the first 1024\n"},
      {"a packet's worth of its tail looks like a button packet",
       {Bytes(1100, '.'), bytesOf(".....\r"), packet},
       "SPCBALL: Discarded 1106 queued bytes: no CR in the first 1024\n"},
      {"filling the whole queue",
       {Bytes(8192, 'n'), Bytes(3000, 'n'), bytesOf("\r"), packet},
       "SPCBALL: Discarded 11193 queued bytes: no CR in the first 1024\n"},
  };
  ddxDebug = 1;
  for (const Case& c : cases) {
    for (const bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (byteByByte ? ", byte by byte" : ""));
      // Only the records are cleared. The device is kept from case to case, so a rest of one
      // broken run would spoil the next case.
      fakeHost().log.clear();
      fakeHost().events.clear();
      for (const Bytes& run : c.runs) {
        if (byteByByte) {
          feedByteByByte(run);
        } else {
          device.feed(run);
        }
      }
      EXPECT_EQ(countOf(c.discardMessage), 1u) << fakeHost().log;
      // Together with the check above this allows a single discard message, even when the run was
      // thrown away in several parts.
      EXPECT_EQ(countOf("SPCBALL: Discarded"), 1u);
      EXPECT_EQ(postedEvents(), std::vector{eventOf(0, 0, 0, 0, 0, 0, 130)});
      EXPECT_EQ(iqQueueLen(&device.queue), 0);
      // The length gathered over the calls must be back at 0, or the next packet would be taken
      // for the rest of the broken run.
      EXPECT_EQ(device.state().brokenRunLength, 0u);
    }
  }
}

// One byte more than the longest packet that can be framed. All 1025 bytes go, the CR included,
// and no packet is processed.
TEST_F(FramingTest, FirstCrAt1025IsNotAPacket) {
  Bytes run(1024, 'n');
  run.push_back('\r');
  ddxDebug = 1;
  device.feed(run);
  EXPECT_EQ(fakeHost().log,
            "SPCBALL ***************  RawEvents call with size = 1025\n"
            "SPCBALL: Que length(1025) exceeds internal buffer(1024).\n"
            "SPCBALL: Discarded 1025 queued bytes: no CR in the first 1024\n"
            "SPCBALL: RawEvents returning, iqQueueLen(pQueue) == 0\n");
}

// Covers every branch of the packet path that long input reaches: motion and button packets with
// escaped data, a type that is dropped and a tail without a CR that outgrows the buffer.
TEST_F(FramingTest, AllocatesNothing) {
  Bytes stream;
  for (int i = 0; i < 2000; ++i) {
    // The cast wraps large products around, so the readings sweep both signs and make the limiter
    // work as well.
    const auto value = static_cast<std::int16_t>(i * 37);
    stream = join({stream, motionPacket(value, -value, 13, 0x0D0D, 0x5E11, 0x1313),
                   buttonPacket(0x0D, static_cast<std::uint8_t>(i)), bytesOf("?^\r")});
  }
  stream.insert(stream.end(), 3000, 'n');
  ddxDebug = 1;
  // Read after the stream is built. The slices and the host's records still allocate inside the
  // loop, so the equality below relies on allocationCount() leaving those allocations out.
  const std::size_t before = allocationCount();
  for (std::size_t at = 0; at < stream.size(); at += 100) {
    device.feed(
        Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
              stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + 100, stream.size()))));
  }
  EXPECT_EQ(allocationCount(), before);
  // One motion and one button event for each of the 2000 rounds. The "?" packets and the tail post
  // nothing.
  EXPECT_EQ(fakeHost().events.size(), 4000u);
}

// A reference that follows the unescaping table byte by byte says what every packet must come
// to. Streams of both escape densities, with flow
// control bytes and unknown escapes among the data, are fed whole, byte by byte and in runs that
// cross the end of the ring.
class EscapeDensityTest : public FramingTest {
 protected:
  // What goes in on the line and what has to come out of it, both as events and as messages.
  struct Stream {
    Bytes bytes;
    std::vector<SpcballEvent> events;
    std::string packetLines;  // what the reference makes of each packet
  };

  // Unescapes one raw packet with its CR, one byte at a time, and adds the messages it must cause
  // to `lines`. The packet must unescape to at most 1024 bytes, because the writes into pbuf are
  // not checked.
  static void appendReference(const Bytes& raw, std::string& lines) {
    std::vector<std::uint8_t> pbuf(1024, 0);
    std::size_t bl = 0;
    bool escaped = false;
    for (std::uint8_t byte : raw) {
      if (escaped) {
        std::uint8_t data = byte;
        switch (byte) {
          case 'J':
            data = 0x0A;
            break;
          case 'M':
            data = 0x0D;
            break;
          case 'Q':
            data = 0x11;
            break;
          case 'S':
            data = 0x13;
            break;
          case '^':
            break;
          // An unknown escape is reported but its byte is kept as data, also when it is the CR
          // that ends the packet.
          default: {
            char line[64];
            std::snprintf(line, sizeof line, "SPCBALL: Unknown escape character: %02x\n", byte);
            lines += line;
          }
        }
        pbuf[bl++] = data;
        escaped = false;
      } else if (byte == '^') {
        escaped = true;
      } else if (byte != 0x11 && byte != 0x13) {
        pbuf[bl++] = byte;
      }
    }
    // The length runs to the first 0x0D, data or not, and includes it: one at index 3 gives 4. One
    // at index 1023, or none, gives 0.
    std::size_t measured = 0;
    while (measured < 1024 && pbuf[measured] != 0x0D) {
      ++measured;
    }
    char line[64];
    std::snprintf(line, sizeof line, "bl = %zu packet length = %zu\n", bl,
                  measured + 1 < 1024 ? measured + 1 : 0);
    lines += line;
  }

  // `escapeShare` in 100 data bytes travel escaped; flow control bytes and unknown escapes
  // come now and then whatever the share.
  static Stream streamOf(unsigned seed, unsigned escapeShare) {
    std::mt19937 random(seed);
    auto below = [&random](unsigned limit) { return static_cast<unsigned>(random() % limit); };
    constexpr std::uint8_t kTravelEscaped[] = {0x0D, 0x11, 0x13, '^'};
    auto dataByte = [&]() -> std::uint8_t {
      // The plain bytes lie between 0x20 and 0x4F, which contains none of the four that travel
      // escaped, so escapeShare alone decides how often data is escaped.
      return below(100) < escapeShare ? kTravelEscaped[below(4)]
                                      : static_cast<std::uint8_t>(0x20 + below(0x30));
    };
    auto appendData = [&](Bytes& out, std::uint8_t byte) {
      // Puts a raw flow control byte in front of about one data byte in 40. The driver must drop
      // it, so nothing is added to the expected values.
      if (below(40) == 0) {
        out.push_back(below(2) == 0 ? 0x11 : 0x13);
      }
      appendEscaped(out, byte);
    };
    Stream stream;
    std::uint32_t buttons = 0;
    for (int packet = 0; packet < 400; ++packet) {
      Bytes raw;
      const unsigned kind = below(10);
      if (kind < 7) {
        // Values within the limiter's and the clamp's reach pass unchanged.
        std::int16_t values[6];
        raw = {'D'};
        appendData(raw, dataByte());
        appendData(raw, dataByte());
        for (std::int16_t& value : values) {
          std::uint8_t high = dataByte() & 0x0F;
          // The two masks leave only the lowest two bits of the high byte, and the low byte is at
          // most 0x5E. The largest value is therefore 0x035E = 862, too small for the limiter or
          // the clamp to change.
          value = static_cast<std::int16_t>(((high & 0x13) << 8) | dataByte());
          if (below(2) == 0) {
            value = static_cast<std::int16_t>(-value);
          }
          const auto word = static_cast<std::uint16_t>(value);
          appendData(raw, static_cast<std::uint8_t>(word >> 8));
          appendData(raw, static_cast<std::uint8_t>(word));
        }
        raw.push_back(0x0D);
        stream.events.push_back(
            eventOf(values[0], values[1], values[2], values[3], values[4], values[5], buttons));
      } else if (kind < 9) {
        const std::uint8_t first = dataByte();
        const std::uint8_t second = dataByte();
        raw = {'.'};
        appendData(raw, first);
        appendData(raw, second);
        raw.push_back(0x0D);
        // Kept across packets, because each later motion event has to carry this set until another
        // button packet replaces it.
        buttons = ((first & 0x1Fu) << 7) | ((second & 0x80u) >> 1) | (second & 0x3Fu);
        // Before the first event the axes are zero, as on a newly configured device.
        const SpcballEvent& last =
            stream.events.empty() ? eventOf(0, 0, 0, 0, 0, 0, 0) : stream.events.back();
        stream.events.push_back(eventOf(last.x, last.y, last.z, last.a, last.b, last.c, buttons));
      } else {
        // A packet of no known type: unknown escapes, a "^" before its CR.
        raw = {'X', '^', 'A', 0x20, '^', 0x11, 0x30};
        appendData(raw, dataByte());
        if (below(2) == 0) {
          raw.push_back('^');
        }
        raw.push_back(0x0D);
      }
      appendReference(raw, stream.packetLines);
      stream.bytes.insert(stream.bytes.end(), raw.begin(), raw.end());
    }
    return stream;
  }

  // The messages of the packets, without the queue lengths that depend on the runs.
  static std::string packetLinesOf(const std::string& log) {
    std::string lines;
    std::size_t at = 0;
    while (at < log.size()) {
      const std::size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end - at + 1);
      if (line.rfind("SPCBALL: Unknown escape", 0) == 0) {
        lines += line;
      } else if (line.rfind("SPCBALL: Processing packet: ", 0) == 0) {
        lines += line.substr(line.find("bl = "));
      }
      at = end + 1;
    }
    return lines;
  }

  // The empty queue matters as much as the events: every stream ends with a CR, so a byte left
  // over would mean a packet was cut at the wrong place.
  void expectReferenceResult(const Stream& stream) {
    EXPECT_EQ(postedEvents(), stream.events);
    EXPECT_EQ(packetLinesOf(fakeHost().log), stream.packetLines);
    EXPECT_EQ(iqQueueLen(&device.queue), 0);
  }

  // Puts host and driver state back to the start, so that the same expected events hold for each
  // way of feeding. Debugging goes on last, because the configuration ends by restoring the flag
  // that the reset cleared.
  void restart() {
    resetFakeHost();
    device.configureQuietly(kAllAxes);
    ddxDebug = 1;
  }
};

TEST_F(EscapeDensityTest, EveryWayOfFeedingMatchesTheReference) {
  for (const unsigned escapeShare : {3u, 9u, 25u}) {
    const Stream stream = streamOf(escapeShare, escapeShare);
    SCOPED_TRACE("escapes in 100 data bytes: " + std::to_string(escapeShare));
    {
      SCOPED_TRACE("in one run");
      restart();
      // The whole stream has to fit into the queue, since a full queue drops the rest of a run.
      device.feed(stream.bytes);
      expectReferenceResult(stream);
    }
    {
      SCOPED_TRACE("byte by byte");
      restart();
      feedByteByByte(stream.bytes);
      expectReferenceResult(stream);
    }
    // Bare CRs are packets of no known type: they move the ring's head close to its end, so
    // that the packets after them lie across it.
    for (const std::size_t beforeTheEnd : {1u, 7u, 8u, 15u, 16u, 17u, 31u}) {
      SCOPED_TRACE("across the end of the ring, from " + std::to_string(beforeTheEnd) +
                   " bytes before it");
      restart();
      // With 17 bytes before the end this is IQ_QUEUE_SIZE - 17 CRs, each of them framed and
      // dropped on its own.
      device.feed(Bytes(IQ_QUEUE_SIZE - beforeTheEnd, 0x0D));
      // The bare CRs left processing lines of their own, which the reference knows nothing about.
      fakeHost().log.clear();
      std::mt19937 random(static_cast<unsigned>(beforeTheEnd));
      for (std::size_t at = 0; at < stream.bytes.size();) {
        // Runs of 1 to 40 bytes, the last one cut to what is left, so packets are split at
        // changing places and several may share a run.
        const std::size_t size = std::min<std::size_t>(1 + random() % 40, stream.bytes.size() - at);
        device.feed(Bytes(stream.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.bytes.begin() + static_cast<std::ptrdiff_t>(at + size)));
        at += size;
      }
      expectReferenceResult(stream);
    }
  }
}

TEST(UnconfiguredDeviceTest, FramesButPostsNothing) {
  resetFakeHost();
  FakeDevice device;
  // Two empty reads and no banner make the handshake fail.
  fakeHost().port.reads = {ScriptedRead{}, ScriptedRead{}};
  ASSERT_EQ(device.configure(), 1) << "the handshake fails, leaving no state";
  ASSERT_EQ(device.device.priv, nullptr);
  fakeHost().log.clear();
  ddxDebug = 1;
  // Bytes are still queued and framed without a state: 4 + 16 = 20 bytes give two packets, each
  // dropped with its own message, and the queue ends up empty.
  EXPECT_EQ(device.feed(join({buttonPacket(0, 1), motionPacket(1, 2, 3, 4, 5, 6)})), 0);
  EXPECT_TRUE(fakeHost().events.empty());
  EXPECT_EQ(iqQueueLen(&device.queue), 0);
  EXPECT_EQ(fakeHost().log,
            "SPCBALL ***************  RawEvents call with size = 20\n"
            "SPCBALL: Processing packet: ql = 20, bl = 4 packet length = 4\n"
            "SPCBALL: RawEvents on an unconfigured device, packet dropped\n"
            "SPCBALL: Processing packet: ql = 16, bl = 16 packet length = 16\n"
            "SPCBALL: RawEvents on an unconfigured device, packet dropped\n"
            "SPCBALL: RawEvents returning, iqQueueLen(pQueue) == 0\n");
}

// Every message of the packet path is a debug message: with ddxDebug clear nothing is written,
// with it set each stream writes its message exactly once.
TEST(PacketPathMessagesTest, AreWrittenOnlyWhileDebugging) {
  struct Case {
    const char* label;
    bool configured;
    Bytes stream;
    std::string message;
  };
  const Case cases[] = {
      {"an overlong run", true, join({Bytes(1100, 'n'), bytesOf("\r")}),
       "SPCBALL: Discarded 1101 queued bytes: no CR in the first 1024\n"},
      {"an unknown escape", true, bytesOf("K\x00^A\r"s), "SPCBALL: Unknown escape character: 41\n"},
      {"a packet for an unconfigured device", false, buttonPacket(0, 1),
       "SPCBALL: RawEvents on an unconfigured device, packet dropped\n"},
      {"a motion packet", true, motionPacket(1, -2, 3, -4, 5, -6),
       "SPCBALL: 1 RAW AXIS DATA: *X: 00001 *Y: -0002 *Z: 00003\n"
       "                        *A: -0004 *B: 00005 *C: -0006\n"},
      {"an unhandled type", true, bytesOf("X\r"), "SPCBALL: Unhandled packet type 88\n"},
      {"a short key packet", true, bytesOf("K\r"),
       "SPCBALL: K packet size mismatch 2 != 4, discarding\n"},
      {"a short motion packet", true, bytesOf("D\r"),
       "SPCBALL: D packet size mismatch 2 != 16, discarding\n"},
      {"an incomplete packet", true, bytesOf("D\x00"s),
       "SPCBALL: RawEvents returning, qp == 0 (no CR's)\n"},
  };
  for (const Case& c : cases) {
    // The same stream runs with the flag clear and set, on a new device each time, so that neither
    // run sees queued bytes or state from the other.
    for (const std::int32_t debug : {0, 1}) {
      SCOPED_TRACE(std::string(c.label) + (debug != 0 ? ", debugging" : ""));
      resetFakeHost();
      FakeDevice device;
      if (c.configured) {
        device.configureQuietly(kAllAxes);
      } else {
        fakeHost().port.reads = {ScriptedRead{}, ScriptedRead{}};
        ASSERT_EQ(device.configure(), 1);
        // Removes what the failed handshake logged, which would break the check for an empty log.
        // configureQuietly() clears the log itself.
        fakeHost().log.clear();
      }
      ddxDebug = debug;
      ASSERT_EQ(device.feed(c.stream), 0);
      if (debug == 0) {
        EXPECT_EQ(fakeHost().log, "");
        continue;
      }
      const std::string& log = fakeHost().log;
      const std::size_t at = log.find(c.message);
      ASSERT_NE(at, std::string::npos) << log;
      EXPECT_EQ(log.find(c.message, at + 1), std::string::npos) << "written once: " << log;
    }
  }
}

TEST(PacketLengthTest, MeasuresUpToTheFirstCr) {
  struct Case {
    int crAt;  // -1: none
    std::int32_t length;
  };
  // The length counts the CR, so a CR at index 0 gives 1 and one at 1022 gives 1023. At 1023, the
  // last index, the result is 0, the same as for a buffer without a CR.
  for (const Case& c : {Case{0, 1}, Case{3, 4}, Case{1022, 1023}, Case{1023, 0}, Case{-1, 0}}) {
    PacketBuffer buffer{};
    if (c.crAt >= 0) {
      buffer[c.crAt] = 0x0D;
      // A second CR right behind the first shows that the search stops at the first one. The check
      // keeps it inside the 1024 bytes when the first is at 1023.
      if (c.crAt + 1 < 1024) {
        buffer[c.crAt + 1] = 0x0D;
      }
    }
    EXPECT_EQ(spcballPacketLength(buffer), c.length) << c.crAt;
  }
}

}  // namespace
}  // namespace spcball::testing
