/*
 * Checks the order in which a bounded queue of outgoing messages sends them and which ones it
 * gives up when space or time runs short. The tests build small motion, button and reply messages,
 * push them, and use consume() to stand for bytes the socket has accepted. Most results are read
 * through contents(), which turns the queue into short labels such as "m1" or "p0". How far the
 * front message has been written is the state that matters throughout: once part of it has left,
 * it can be neither dropped nor overtaken.
 */
#include "bridges/spnav/outgoing_queue.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace spcball::spnav {
namespace {

using Kind = OutgoingMessage::Kind;

// x goes into word 1, where contents() finds it again, so motions in one queue are told apart by x
// alone.
OutgoingMessage motion(std::int32_t x) {
  return OutgoingMessage::record(Kind::kMotion, {wire::kMotionEvent, x, 0, 0, 0, 0, 0, 0});
}
OutgoingMessage press(std::int32_t button) {
  return OutgoingMessage::record(Kind::kButton, {wire::kPressEvent, button, 0, 0, 0, 0, 0, 0});
}
OutgoingMessage reply(std::uint32_t code) {
  wire::Request request;
  // The reply keeps the tag of its request; contents() masks it off again, so code 0x1000 reads as
  // "r4096".
  request.type = wire::kRequestTag | code;
  return OutgoingMessage::reply(request);
}

// "m5" for the motion record with x 5, "p1" for the press of button 1, "r4096" for the reply
// to request 0x1000.
std::vector<std::string> contents(const OutgoingQueue& queue) {
  std::vector<std::string> names;
  for (const OutgoingMessage& message : queue.messages()) {
    // Zeroed first, because only message.size bytes are copied over it and a shorter message would
    // leave the other words unset.
    wire::Record words{};
    std::memcpy(words.data(), message.bytes.data(), message.size);
    switch (message.kind) {
      case Kind::kMotion:
        names.push_back("m" + std::to_string(words[1]));
        break;
      case Kind::kButton:
        names.push_back("p" + std::to_string(words[1]));
        break;
      case Kind::kReply:
        names.push_back("r" + std::to_string(words[0] & ~wire::kRequestTag));
        break;
    }
  }
  return names;
}

// Room for four. Motion 3 pushes out m1, press 2 pushes out m2 and press 3 pushes out m3, which
// makes the three counted drops. A push that makes room this way still returns true.
TEST(OutgoingQueue, AFullQueueDropsItsOldestMotionAndNeverAButton) {
  OutgoingQueue queue(4);
  ASSERT_TRUE(queue.push(press(0)));
  ASSERT_TRUE(queue.push(motion(1)));
  ASSERT_TRUE(queue.push(motion(2)));
  ASSERT_TRUE(queue.push(press(1)));
  ASSERT_TRUE(queue.push(motion(3)));
  EXPECT_EQ(contents(queue), (std::vector<std::string>{"p0", "m2", "p1", "m3"}));
  ASSERT_TRUE(queue.push(press(2)));
  EXPECT_EQ(contents(queue), (std::vector<std::string>{"p0", "p1", "m3", "p2"}));
  ASSERT_TRUE(queue.push(press(3)));
  EXPECT_EQ(contents(queue), (std::vector<std::string>{"p0", "p1", "p2", "p3"}));
  EXPECT_EQ(queue.droppedMotion(), 3u);

  // Nothing left to drop: the queue overflows and keeps what it has.
  EXPECT_FALSE(queue.push(motion(4)));
  // With four buttons queued there is no motion to sacrifice, so even a button or a reply is
  // refused and the caller learns of it only from the false result.
  EXPECT_FALSE(queue.push(press(4)));
  EXPECT_FALSE(queue.push(reply(wire::kDeviceAxes)));
  EXPECT_EQ(contents(queue), (std::vector<std::string>{"p0", "p1", "p2", "p3"}));
}

TEST(OutgoingQueue, RepliesGoAheadOfEventsButBehindAPartlyWrittenMessageAndEarlierReplies) {
  OutgoingQueue queue(8);
  queue.push(motion(1));
  queue.push(motion(2));
  queue.push(reply(wire::kDeviceAxes));
  EXPECT_EQ(contents(queue), (std::vector<std::string>{"r8194", "m1", "m2"}));
  queue.push(reply(wire::kDeviceButtons));
  EXPECT_EQ(contents(queue), (std::vector<std::string>{"r8194", "r8195", "m1", "m2"}));

  // That is 69 bytes: 64 for the two replies and 5 of the 32 in m1. A reply placed in front of m1
  // now would land in the middle of its record and break the client's framing, so r8197 goes
  // second.
  queue.consume(2 * wire::kRecordSize + 5);  // both replies out, 5 bytes of m1
  queue.push(reply(wire::kDeviceType));
  EXPECT_EQ(contents(queue), (std::vector<std::string>{"m1", "r8197", "m2"}));

  // A partly written motion record is never dropped: the next one is.
  OutgoingQueue full(2);
  full.push(motion(1));
  full.push(motion(2));
  // One byte is enough to pin m1, so the press has to displace m2 although m1 is older.
  full.consume(1);
  full.push(press(0));
  EXPECT_EQ(contents(full), (std::vector<std::string>{"m1", "p0"}));
}

TEST(OutgoingQueue, StaleMotionGivesWayToNewerMotionButNeverToTheNewestOrAButton) {
  using Clock = OutgoingMessage::Clock;
  // Every queuing time is an offset from this one instant, so message ages are exact and the test
  // needs no sleeping.
  const Clock::time_point start = Clock::now();
  // The message is taken by value, so the stamp is set on the copy that is then pushed.
  const auto at = [&](OutgoingMessage message, int millisecond) {
    message.queuedAt = start + std::chrono::milliseconds(millisecond);
    return message;
  };
  OutgoingQueue queue(16);
  queue.push(at(motion(1), 0));
  queue.push(at(motion(2), 10));
  queue.push(at(press(0), 20));
  queue.push(at(motion(3), 30));
  queue.push(at(motion(4), 40));
  queue.consume(5);  // m1 has started to leave: it must finish

  // The limit of 35 ms covers m1, m2 and m3. m1 is partly written and stays, which leaves two to
  // drop; m4, queued at 40 ms, is too new.
  EXPECT_EQ(queue.dropMotionQueuedBefore(start + std::chrono::milliseconds(35)), 2u);
  EXPECT_EQ(contents(queue), (std::vector<std::string>{"m1", "p0", "m4"}));
  // However old, the newest motion is where the device is.
  EXPECT_EQ(queue.dropMotionQueuedBefore(start + std::chrono::hours(1)), 0u);
  EXPECT_EQ(contents(queue), (std::vector<std::string>{"m1", "p0", "m4"}));

  queue.push(at(motion(5), 50));
  queue.push(at(press(1), 60));
  queue.push(at(motion(6), 70));
  // Drops m4 and m5 whatever their age. m1 survives because it has started and m6 because it is
  // newest; with the earlier two, the running total becomes 4.
  EXPECT_EQ(queue.keepOnlyNewestMotion(), 2u);
  EXPECT_EQ(contents(queue), (std::vector<std::string>{"m1", "p0", "p1", "m6"}));
  EXPECT_EQ(queue.droppedMotion(), 4u);
}

TEST(OutgoingQueue, GathersTheBytesStillToWriteAcrossPartialWrites) {
  OutgoingQueue queue(8);
  queue.push(OutgoingMessage::word(0x7faa5501));
  queue.push(motion(7));
  queue.push(press(3));
  EXPECT_FALSE(queue.started());

  std::array<iovec, 2> slices{};
  // Three messages wait, but two slices limit the result to the first two.
  ASSERT_EQ(queue.gather(slices), 2u);  // no more than there are slices
  EXPECT_EQ(slices[0].iov_len, wire::kWordSize);
  EXPECT_EQ(slices[1].iov_len, wire::kRecordSize);

  // Finishes the word and takes 10 bytes of the motion, so the next gather must begin inside the
  // front message: 22 bytes left there, then the 32 of the press.
  queue.consume(wire::kWordSize + 10);
  EXPECT_TRUE(queue.started());
  std::array<iovec, 8> rest{};
  ASSERT_EQ(queue.gather(rest), 2u);
  EXPECT_EQ(rest[0].iov_base, queue.messages().front().bytes.data() + 10);
  EXPECT_EQ(rest[0].iov_len, wire::kRecordSize - 10);
  EXPECT_EQ(rest[1].iov_len, wire::kRecordSize);

  queue.consume(wire::kRecordSize - 10 + wire::kRecordSize);
  EXPECT_TRUE(queue.empty());
}

TEST(OutgoingQueue, KeepsForAnotherProcessTheRestOfAPartlyWrittenMessageThenRepliesAndButtons) {
  OutgoingQueue queue(8);
  ASSERT_TRUE(queue.push(motion(1)));
  ASSERT_TRUE(queue.push(motion(2)));
  ASSERT_TRUE(queue.push(press(3)));
  // Starts m1, so the reply pushed next queues behind it and the order becomes m1, reply, m2,
  // press 3. m2 has not started and is the one message kept() leaves out.
  queue.consume(10);
  ASSERT_TRUE(queue.push(reply(wire::kGetSensitivity)));
  const std::vector<OutgoingMessage> kept = queue.kept();
  ASSERT_EQ(kept.size(), 3u);
  // The rest of motion 1, which must go out first and whole: as a reply, never dropped.
  EXPECT_EQ(kept[0].kind, Kind::kReply);
  ASSERT_EQ(kept[0].size, wire::kRecordSize - 10);
  // The queue still holds m1 whole, so its last 22 bytes, from offset 10, can be compared with the
  // kept remainder.
  EXPECT_EQ(std::memcmp(kept[0].bytes.data(), queue.messages()[0].bytes.data() + 10, 22), 0);
  EXPECT_EQ(kept[1], queue.messages()[1]);
  EXPECT_EQ(kept[2], press(3));

  // Sending the last 22 bytes of m1 removes an entry from kept(), and the counter has to show that
  // the kept set is different now.
  const std::uint64_t before = queue.keptChanges();
  queue.consume(22);
  EXPECT_GT(queue.keptChanges(), before);
  EXPECT_EQ(queue.kept(), (std::vector<OutgoingMessage>{reply(wire::kGetSensitivity), press(3)}));
}

}  // namespace
}  // namespace spcball::spnav
