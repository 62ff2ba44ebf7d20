/*
 * Checks the arithmetic of a serial line that carries one byte after another, using made-up time
 * points instead of a clock. Bytes are queued, become due as time passes, and are then consumed,
 * which moves on the moment the line is free.
 */
#include "sim/line_pacer.h"

#include <gtest/gtest.h>

namespace spcball::sim {
namespace {

using namespace std::chrono_literals;
using Clock = LinePacer::Clock;

TEST(BitRate, KnowsTheTermiosSpeeds) {
  EXPECT_EQ(bitRateOf(B1200), 1200);
  EXPECT_EQ(bitRateOf(B2400), 2400);
  EXPECT_EQ(bitRateOf(B9600), 9600);
  EXPECT_EQ(bitRateOf(B19200), 19200);
  EXPECT_EQ(bitRateOf(B115200), 115200);
  EXPECT_EQ(bitRateOf(B0), 0);
}

TEST(LinePacer, DeliversOneByteEveryTenBitTimes) {
  LinePacer line(9600);
  // Ten bits at 9600 bit/s take 1,041,666.7 ns, cut to whole nanoseconds.
  EXPECT_EQ(line.byteTime(), 1'041'666ns);
  const Clock::time_point start{1s};
  line.queueStarted(start);
  EXPECT_EQ(line.bytesDue(start, 16), 0u);
  EXPECT_EQ(line.bytesDue(start + 1'041'665ns, 16), 0u);
  EXPECT_EQ(line.bytesDue(start + 1'041'666ns, 16), 1u);
  // 10 ms hold 9.6 byte times, and a part of a byte does not count. A whole second would hold 960,
  // but no more are due than the 16 queued.
  EXPECT_EQ(line.bytesDue(start + 10ms, 16), 9u);
  EXPECT_EQ(line.bytesDue(start + 1s, 16), 16u);
  EXPECT_EQ(line.deliveredAt(15), start + 16 * 1'041'666ns);

  line.consumed(9);
  EXPECT_EQ(line.lineFreeAt(), start + 9 * 1'041'666ns);
  // The nine consumed bytes end at 9.375 ms, so the next is complete at about 10.42 ms.
  EXPECT_EQ(line.bytesDue(start + 10ms, 7), 0u);
  EXPECT_EQ(line.bytesDue(start + 11ms, 7), 1u);
}

TEST(LinePacer, BytesQueuedOnABusyLineWaitAndOnAnIdleLineGoAtOnce) {
  LinePacer line(1200);
  const Clock::duration byte = line.byteTime();
  const Clock::time_point start{1s};
  line.queueStarted(start);
  line.consumed(4);
  const Clock::time_point busyUntil = start + 4 * byte;

  line.queueStarted(start + byte);
  EXPECT_EQ(line.deliveredAt(0), busyUntil + byte);

  // The line fell idle a second earlier; that idle time earns no credit, and the byte still takes
  // its full time from here.
  line.queueStarted(busyUntil + 1s);
  EXPECT_EQ(line.deliveredAt(0), busyUntil + 1s + byte);
}

TEST(LinePacer, ANewRateAppliesToTheBytesStillQueued) {
  LinePacer line(9600);
  line.setBitRate(1200);
  EXPECT_EQ(line.byteTime(), 8'333'333ns);
  // A rate of 0 leaves the byte time as it was.
  line.setBitRate(0);
  EXPECT_EQ(line.byteTime(), 8'333'333ns);
}

}  // namespace
}  // namespace spcball::sim
