#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spcball/internal.h"
#include "tests/driver/fake_host.h"

namespace spcball::testing {
namespace {

using Trace = std::vector<std::string>;

const Trace kHandshakeStart = {
    "PortControl 6",
    "iqDelay 1000",
    "PortRead 1023 -> 0",
    "iqDelay 2000",
    "PortWrite 0d 40 52 45 53 45 54 0d",
    "iqDelay 500000",
};

const Trace kSetupCommands = {
    "PortWrite 0d 43 42 0d", "PortWrite 0d 4d 53 53 0d",
    "iqDelay 100000",        "PortWrite 0d 50 01 0b 00 28 0d",
    "iqDelay 100000",        "PortWrite 0d 46 54 00 0d",
    "iqDelay 100000",        "PortWrite 0d 46 42 00 0d",
    "iqDelay 100000",        "PortWrite 0d 46 52 00 0d",
    "iqDelay 100000",        "PortRead 1023 -> 0",
    "PortControl 6",
};

ScriptedRead replyOf(const std::string& text) {
  return {std::vector<std::uint8_t>(text.begin(), text.end()), std::nullopt};
}

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetFakeHost();
    device.port.fd = 7;
  }
  int resetWithReply(const ScriptedRead& reply) {
    fakeHost().port.reads = {ScriptedRead{}, reply};
    return spcballReset(&device.device);
  }
  FakeDevice device;
};

TEST_F(HandshakeTest, AcceptedReplyIsFollowedByTheSetupCommands) {
  const ScriptedRead banner = spaceballBanner();
  ASSERT_EQ(resetWithReply(banner), 0);
  Trace expected = kHandshakeStart;
  expected.push_back("PortRead 1023 -> " + std::to_string(banner.bytes.size()));
  expected.insert(expected.end(), kSetupCommands.begin(), kSetupCommands.end());
  EXPECT_EQ(fakeHost().trace, expected);
  EXPECT_EQ(fakeHost().totalPause(), 1'003'000u);
  EXPECT_EQ(fakeHost().log, "");
  EXPECT_EQ(device.port.fd, 7) << "the port stays open";
}

TEST_F(HandshakeTest, RejectedReplyEndsTheExchange) {
  ASSERT_EQ(resetWithReply(replyOf("\r@1 Spacebal\r")), 1);
  Trace expected = kHandshakeStart;
  expected.push_back("PortRead 1023 -> 13");
  EXPECT_EQ(fakeHost().trace, expected);
  EXPECT_EQ(fakeHost().totalPause(), 503'000u);
  EXPECT_EQ(fakeHost().log, "SPCBALL: Spaceball is not responding.\n");
  EXPECT_EQ(device.port.fd, 7) << "closing is the caller's business";
}

struct ReplyCase {
  const char* label;
  friend void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.label; }
  std::string reply;
  bool accepted;
};

class ReplyTest : public HandshakeTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, IsRecognised) {
  EXPECT_EQ(resetWithReply(replyOf(GetParam().reply)), GetParam().accepted ? 0 : 1);
}

std::string padded(std::size_t before, const std::string& word, std::size_t after) {
  return std::string(before, 'x') + "@" + word + std::string(after, 'x');
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    ::testing::Values(ReplyCase{"Banner", "\r@1 Spaceball alive and well\r", true},
                      ReplyCase{"Empty", "", false},
                      ReplyCase{"LastByteIsTheFinalL", "@Spaceball", false},
                      ReplyCase{"OneByteAfterTheWord", "@Spaceball\x01", true},
                      ReplyCase{"CapitalSBetween", "@ Serial Spaceball \r", false},
                      ReplyCase{"WordOnlyBeforeTheAt", "Spaceball @ spaceball\r", false},
                      ReplyCase{"ZeroByteBeforeTheAt", std::string("\0@Spaceball\r", 12), false},
                      ReplyCase{"ZeroByteBetween", std::string("@\0Spaceball\r", 12), false},
                      ReplyCase{"ZeroByteAfterTheWord", std::string("@Spaceball\0\r", 12), true},
                      ReplyCase{"OtherBytesAround",
                                "\r\n junk\x11@1 lowercase spaceball, then Spaceball\r", true},
                      ReplyCase{"NoAt", "Spaceball alive\r", false},
                      ReplyCase{"NoS", "@1 spaceball\r", false},
                      ReplyCase{"WordCut", "@1 Spaceba\r", false},
                      // The largest read: 1023 bytes, of which the last never counts.
                      ReplyCase{"LongestReplyWordEndsAt1021", padded(1012, "Spaceball", 1), true},
                      ReplyCase{"LongestReplyWordEndsAt1022", padded(1013, "Spaceball", 0), false}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.label; });

TEST_F(HandshakeTest, PortLayerCountsOutsideTheBufferAreMended) {
  // A negative count is an error of the port layer: an empty reply.
  ScriptedRead failedRead = spaceballBanner();
  failedRead.reportedCount = -5;
  EXPECT_EQ(resetWithReply(failedRead), 1);

  // A count above the capacity offered is taken as the capacity: the reply is tested on the
  // bytes that fit, and nothing outside the buffer is touched.
  ScriptedRead overlong = replyOf(padded(1012, "Spaceball", 1));
  overlong.reportedCount = 5000;
  resetFakeHost();
  ddxDebug = 1;
  EXPECT_EQ(resetWithReply(overlong), 0);
  EXPECT_EQ(fakeHost().log.rfind("SPCBALL: RESET\nSize=1023: 78, 78, ", 0), 0u);
}

TEST_F(HandshakeTest, DumpsTheReplyAsReceivedWhileDebugging) {
  ddxDebug = 1;
  ASSERT_EQ(resetWithReply(replyOf("\r@S\xff")), 1);
  EXPECT_EQ(fakeHost().log,
            "SPCBALL: RESET\n"
            "Size=4: 0d, 40, 53, ff, \n"
            "SPCBALL: Spaceball is not responding.\n");

  resetFakeHost();
  ddxDebug = 1;
  ScriptedRead failedRead = spaceballBanner();
  failedRead.reportedCount = -1;
  ASSERT_EQ(resetWithReply(failedRead), 1);
  EXPECT_EQ(fakeHost().log,
            "SPCBALL: RESET\n"
            "Size=0: \n"
            "SPCBALL: Spaceball is not responding.\n");
}

}  // namespace
}  // namespace spcball::testing
