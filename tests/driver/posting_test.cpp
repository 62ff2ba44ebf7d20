/*
 * Feeds motion and button packets to a fake device under chosen filters and checks the exact
 * events the host receives. The post helper sets filters and stored state, sends the packets and
 * returns what the shared fake host has recorded, so the host must be reset before a second call
 * in the same test. The cases cover the two axis groups, the dominant axis of each, limiting
 * against stored values, and the debug message with its place after the post.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "spcball/internal.h"
#include "tests/driver/fake_host.h"
#include "tests/driver/packets.h"

namespace spcball::testing {
namespace {

constexpr std::uint32_t kDominant = SPCBALL_DOMINANT_AXIS_ONLY;
constexpr std::uint32_t kTrans = SPCBALL_TRANS_ENABLE;
constexpr std::uint32_t kRot = SPCBALL_ROT_ENABLE;

class PostingTest : public ::testing::Test {
 protected:
  void SetUp() override { resetFakeHost(); }
  std::vector<SpcballEvent> post(std::uint32_t filters, const SpcballPrivate& stored,
                                 const std::vector<Bytes>& packets) {
    device.configureQuietly(filters);
    device.state() = stored;
    // The assignment above replaces the whole state, filters included, so they are set again here;
    // the filters inside stored are thus ignored.
    device.state().filters = filters;
    for (const Bytes& packet : packets) {
      device.feed(packet);
    }
    return postedEvents();
  }
  FakeDevice device;
};

// The magnitudes all differ, so there are no ties: -200 wins its group over 150 and 100, and 600
// wins over 500 and 400. The dominant flag alone passes nothing, as it enables neither group.
TEST_F(PostingTest, Filters) {
  struct Case {
    std::uint32_t filters;
    SpcballEvent event;
  };
  const Bytes packet = motionPacket(100, -200, 150, 400, 500, 600);
  const Case cases[] = {
      {0, eventOf(0, 0, 0, 0, 0, 0, 0)},
      {kTrans, eventOf(100, -200, 150, 0, 0, 0, 0)},
      {kRot, eventOf(0, 0, 0, 400, 500, 600, 0)},
      {kTrans | kRot, eventOf(100, -200, 150, 400, 500, 600, 0)},
      {kDominant, eventOf(0, 0, 0, 0, 0, 0, 0)},
      {kDominant | kTrans, eventOf(0, -200, 0, 0, 0, 0, 0)},
      {kDominant | kRot, eventOf(0, 0, 0, 0, 0, 600, 0)},
      {kDominant | kTrans | kRot, eventOf(0, -200, 0, 0, 0, 600, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    resetFakeHost();
    EXPECT_EQ(post(c.filters, {}, {packet}), std::vector{c.event});
  }
}

// A motion packet still posts an event when all its axes are filtered to zero. The button bytes
// 0x1F and 0xBF set all twelve low bits, hence 4095.
TEST_F(PostingTest, OnlyButtonsPassWhenBothGroupsAreOff) {
  EXPECT_EQ(post(0, {}, {motionPacket(1, 2, 3, 4, 5, 6), buttonPacket(0x1F, 0xBF)}),
            (std::vector{eventOf(0, 0, 0, 0, 0, 0, 0), eventOf(0, 0, 0, 0, 0, 0, 4095)}));
  EXPECT_EQ(device.state().x, 0) << "what a filter zeroes is stored as 0";
}

// Magnitudes are compared, the winner keeps its sign, and a tie goes to the earlier axis: of 3, -9
// and 9 only -9 remains.
TEST_F(PostingTest, DominantAxisRule) {
  struct Case {
    std::int16_t in[3];
    std::int32_t out[3];
  };
  const Case cases[] = {
      {{300, -900, 500}, {0, -900, 0}}, {{-700, 700, 100}, {-700, 0, 0}},
      {{250, 250, 250}, {250, 0, 0}},   {{0, 400, -400}, {0, 400, 0}},
      {{3, -9, 9}, {0, -9, 0}},         {{0, 0, -1}, {0, 0, -1}},
      {{0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in[0] << ", " << c.in[1] << ", " << c.in[2]);
    resetFakeHost();
    // The same values in both groups, which do not affect each other.
    EXPECT_EQ(post(kDominant | kTrans | kRot, {},
                   {motionPacket(c.in[0], c.in[1], c.in[2], c.in[0], c.in[1], c.in[2])}),
              std::vector{eventOf(c.out[0], c.out[1], c.out[2], c.out[0], c.out[1], c.out[2], 0)});
  }
  // Now the winners sit at different positions, the third translation and the first rotation,
  // which the equal groups in the loop cannot show.
  resetFakeHost();
  EXPECT_EQ(post(kDominant | kTrans | kRot, {}, {motionPacket(1, 2, 3, -9, 8, 7)}),
            std::vector{eventOf(0, 0, 3, -9, 0, 0, 0)});
}

TEST_F(PostingTest, LimitingAgainstStoredValuesThatTheFilterZeroed) {
  // y is limited to 1000 against its stored 0, loses to x, and is stored as 0 again.
  const SpcballPrivate stored{0, 8000, 0, 0, 0, 0, 0, 0, 0};
  // Unlimited, 9000 would beat 8100; that x wins shows limiting comes before the choice of the
  // dominant axis.
  const Bytes packet = motionPacket(8100, 9000, 0, 0, 0, 0);
  EXPECT_EQ(post(kDominant | kTrans | kRot, stored, {packet, packet, packet}),
            std::vector<SpcballEvent>(3, eventOf(8100, 0, 0, 0, 0, 0, 0)));
}

TEST_F(PostingTest, RotationsOnlyWithTheDominantAxis) {
  EXPECT_EQ(post(kDominant | kRot, {}, {motionPacket(6000, 0, 0, 100, 200, 300)}),
            std::vector{eventOf(0, 0, 0, 0, 0, 300, 0)});
}

// A button packet carries no axes, so the event takes them from the stored state, which has one
// nonzero value per group and so already fits the dominant rule.
TEST_F(PostingTest, EventsAndTheCookedMessage) {
  const SpcballPrivate stored{0, 0, -900, 0, 0, 0, 700, 0, 0};
  ddxDebug = 1;
  EXPECT_EQ(post(kDominant | kTrans | kRot, stored, {buttonPacket(0x01, 0x02)}),
            std::vector{eventOf(0, -900, 0, 0, 0, 700, 130)});
  const PostedEvent& posted = fakeHost().events.at(0);
  const std::string cooked =
      "SPCBALL: COOKED: (0x2E) \n"
      "         x =     0, y =  -900, z =     0\n"
      "         a =     0, b =     0, c =   700\n"
      "         buttons = 130\n";
  const std::size_t at = fakeHost().log.find(cooked);
  ASSERT_NE(at, std::string::npos) << fakeHost().log;
  EXPECT_EQ(at, posted.logLengthAtPost) << "the message follows the host's call";

  // The stored values are the event's, and are in place when the host sees it.
  ASSERT_TRUE(posted.stateAtPost.has_value());
  const SpcballPrivate expected{kDominant | kTrans | kRot, 0, -900, 0, 0, 0, 700, 130, 0};
  EXPECT_EQ(std::memcmp(&*posted.stateAtPost, &expected, sizeof expected), 0);
}

TEST_F(PostingTest, CookedMessageNamesThePacketType) {
  ddxDebug = 1;
  // Both -1234 and 4321 pass in full from a stored 0, unlike the 9000 limited above. The K packet
  // then repeats them from the stored state and changes only the buttons.
  post(kTrans | kRot, {}, {motionPacket(-1234, 5, 0, 0, 0, 4321), {'K', 0, 0x10, '\r'}});
  EXPECT_NE(fakeHost().log.find("SPCBALL: COOKED: (0x44) \n"
                                "         x = -1234, y =     5, z =     0\n"
                                "         a =     0, b =     0, c =  4321\n"
                                "         buttons = 0\n"),
            std::string::npos);
  EXPECT_NE(fakeHost().log.find("SPCBALL: COOKED: (0x4B) \n"
                                "         x = -1234, y =     5, z =     0\n"
                                "         a =     0, b =     0, c =  4321\n"
                                "         buttons = 2\n"),
            std::string::npos);
}

}  // namespace
}  // namespace spcball::testing
