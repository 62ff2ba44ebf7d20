#include "sim/rate_mismatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>

#include "tests/sim/wire.h"

namespace spcball::sim {
namespace {

using testing::Bytes;
using testing::bytesOf;

const Bytes kBanner = bytesOf(
    "\r@1 Spaceball alive and well after a reset.\r@2 Firmware version 2.63 created on "
    "14-Mar-1994.\r");

bool holds(const Bytes& bytes, std::string_view text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

TEST(RateMismatch, AReceiverAtTheSendersRateReadsEveryByte) {
  Bytes every(256);
  std::iota(every.begin(), every.end(), 0);
  for (const int rate : {1200, 9600, 19200}) {
    for (const double lag : {0.0, 0.5, 0.999}) {
      EXPECT_EQ(receivedAtRate(every, rate, rate, lag), every) << rate << " lag " << lag;
    }
  }
}

// Worked by hand: at 9600 a 0xFF is a start bit alone, over before a receiver at 4800 reads its
// middle; at 4800 a 0x00 holds the line low for nine of its bits, eighteen of a receiver's at
// 9600, which reads a 0 and finds no stop bit (a framing error, delivered as 0).
TEST(RateMismatch, BitsLandWhereTheReceiversClockPutsThem) {
  EXPECT_EQ(receivedAtRate(Bytes{0xFF}, 9600, 4800, 0.0), Bytes{});
  EXPECT_EQ(receivedAtRate(Bytes{0x00}, 4800, 9600, 0.0), Bytes{0x00});
  // 0xF0 at 4800: start and four 0 bits, then four 1 bits and the stop bit; a receiver at 9600
  // reads ten 0 bits, so a framing error, then waits for the next edge, which never comes.
  EXPECT_EQ(receivedAtRate(Bytes{0xF0}, 4800, 9600, 0.0), Bytes{0x00});
}

TEST(RateMismatch, AResetReplyAtAnotherRateIsNoise) {
  for (const int receiver : {1200, 2400, 9600, 19200}) {
    SCOPED_TRACE(receiver);
    const Bytes received = receivedAtRate(kBanner, 4800, receiver, 0.3);
    EXPECT_FALSE(received.empty());
    EXPECT_FALSE(holds(received, "Spaceball"));
    EXPECT_FALSE(holds(received, "@"));
    EXPECT_EQ(receivedAtRate(kBanner, 4800, receiver, 0.3), received);
  }
}

}  // namespace
}  // namespace spcball::sim
