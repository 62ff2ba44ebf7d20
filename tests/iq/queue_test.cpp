/*
 * Checks the byte queue of iq.h, a ring of IQ_QUEUE_SIZE bytes, by the counts its functions return
 * and the bytes that come back out. The fixture hands each test a freshly initialised queue, and
 * known patterns make a lost or reordered byte show as a wrong value. Tests that need the wrap
 * first push and pop thousands of bytes to move the ring's positions away from its start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "iq/iq.h"

namespace {

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue = std::make_unique<iqQueue>();
    // make_unique gives zeroed memory, which would hide an iqQueueInit that leaves something
    // unset; after this fill the zeros can only come from the init.
    std::memset(queue.get(), 0xA5, sizeof *queue);
    iqQueueInit(queue.get());
  }
  // Queues n * 7 mod 256 for n from `start`: (10, 1) gives 7, 14, up to 70. As 7 is odd, values
  // repeat only after 256 bytes. A failed ASSERT leaves this helper, not the calling test.
  void pushSequence(int count, int start) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(iqQueuePush(queue.get(), static_cast<std::uint8_t>((start + i) * 7)), 1);
    }
  }
  std::unique_ptr<iqQueue> queue;
};

TEST_F(QueueTest, StartsEmptyAndZeroed) {
  EXPECT_EQ(iqQueueLen(queue.get()), 0);
  for (std::uint8_t byte : queue->data) {
    ASSERT_EQ(byte, 0);
  }
  std::uint8_t buffer[100];
  EXPECT_EQ(iqQueuePeek(queue.get(), buffer, 100), 0);
  EXPECT_EQ(iqQueuePop(queue.get(), buffer, 1), 0);
}

TEST_F(QueueTest, RefusesTheByteAfterItIsFull) {
  pushSequence(IQ_QUEUE_SIZE, 0);
  EXPECT_EQ(iqQueueLen(queue.get()), IQ_QUEUE_SIZE);
  EXPECT_EQ(iqQueuePush(queue.get(), 0xEE), 0);
  EXPECT_EQ(iqQueueLen(queue.get()), IQ_QUEUE_SIZE);
  // The pattern began at 0, so a 0 here shows that the refused 0xEE did not overwrite the oldest
  // byte.
  std::uint8_t first;
  ASSERT_EQ(iqQueuePop(queue.get(), &first, 1), 1);
  EXPECT_EQ(first, 0);
}

TEST_F(QueueTest, PeekLeavesBytesQueuedAndCopiesNoMoreThanHeld) {
  pushSequence(10, 1);
  // The 0xCC fill is a marker: copying all 1024 bytes asked for, not the 10 held, would overwrite
  // buffer[10].
  std::vector<std::uint8_t> buffer(1024 + 1, 0xCC);
  EXPECT_EQ(iqQueuePeek(queue.get(), buffer.data(), 1024), 10);
  EXPECT_EQ(iqQueueLen(queue.get()), 10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(buffer[i], static_cast<std::uint8_t>((1 + i) * 7));
  }
  EXPECT_EQ(buffer[10], 0xCC) << "nothing is written behind the bytes held";
}

TEST_F(QueueTest, PopIsAllOrNothing) {
  pushSequence(10, 1);
  std::vector<std::uint8_t> buffer(11, 0xCC);
  // Eleven are wanted and ten held; a partial pop would have changed buffer[0] to 7.
  EXPECT_EQ(iqQueuePop(queue.get(), buffer.data(), 11), 0);
  EXPECT_EQ(iqQueueLen(queue.get()), 10);
  EXPECT_EQ(buffer[0], 0xCC);
  EXPECT_EQ(iqQueuePop(queue.get(), buffer.data(), 0), 0);
  EXPECT_EQ(iqQueuePop(queue.get(), buffer.data(), 10), 10);
  EXPECT_EQ(iqQueueLen(queue.get()), 0);
  EXPECT_EQ(buffer[9], static_cast<std::uint8_t>(10 * 7));
}

TEST_F(QueueTest, KeepsPushOrderAcrossTheWrap) {
  std::vector<std::uint8_t> out(7000);
  pushSequence(6000, 0);
  ASSERT_EQ(iqQueuePop(queue.get(), out.data(), 5000), 5000);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(out[i], static_cast<std::uint8_t>(i * 7));
  }
  // With this run 12000 bytes have been pushed, more than the ring's 8192, so it wraps. Starting
  // at 6000 continues the pattern; the oldest byte left is n = 5000.
  pushSequence(6000, 6000);
  ASSERT_EQ(iqQueueLen(queue.get()), 7000);
  std::vector<std::uint8_t> peeked(7000);
  ASSERT_EQ(iqQueuePeek(queue.get(), peeked.data(), 7000), 7000);
  ASSERT_EQ(iqQueuePop(queue.get(), out.data(), 7000), 7000);
  EXPECT_EQ(peeked, out);
  for (int i = 0; i < 7000; ++i) {
    ASSERT_EQ(out[i], static_cast<std::uint8_t>((5000 + i) * 7)) << "at " << i;
  }
  EXPECT_EQ(iqQueueLen(queue.get()), 0);
}

TEST_F(QueueTest, PushBytesStopsWhereTheQueueIsFullAndWraps) {
  std::vector<std::uint8_t> run(6000);
  std::iota(run.begin(), run.end(), 0);
  ASSERT_EQ(iqQueuePushBytes(queue.get(), run.data(), 6000), 6000);
  std::vector<std::uint8_t> out(8192);
  ASSERT_EQ(iqQueuePop(queue.get(), out.data(), 5000), 5000);
  // 1000 held: 7192 of the next 8000 fit, the tail wrapping past the end of the ring.
  std::vector<std::uint8_t> more(8000);
  // Starting at 100 makes the join visible: `run` ends with 5999 mod 256 = 111, and 100 must
  // follow it.
  std::iota(more.begin(), more.end(), 100);
  EXPECT_EQ(iqQueuePushBytes(queue.get(), more.data(), 8000), 7192);
  EXPECT_EQ(iqQueueLen(queue.get()), IQ_QUEUE_SIZE);
  EXPECT_EQ(iqQueuePushBytes(queue.get(), more.data(), 1), 0);
  ASSERT_EQ(iqQueuePop(queue.get(), out.data(), 8192), 8192);
  EXPECT_TRUE(std::equal(run.begin() + 5000, run.end(), out.begin()));
  EXPECT_TRUE(std::equal(more.begin(), more.begin() + 7192, out.begin() + 1000));
  EXPECT_EQ(iqQueuePushBytes(queue.get(), more.data(), 0), 0);
  EXPECT_EQ(iqQueuePushBytes(queue.get(), more.data(), -5), 0);
  EXPECT_EQ(iqQueueLen(queue.get()), 0);
}

TEST_F(QueueTest, FindLooksOnlyAtTheOldestBytesAcrossTheWrap) {
  std::vector<std::uint8_t> filler(8000, 'x');
  std::vector<std::uint8_t> out(8000);
  ASSERT_EQ(iqQueuePushBytes(queue.get(), filler.data(), 8000), 8000);
  ASSERT_EQ(iqQueuePop(queue.get(), out.data(), 7990), 7990);
  // 10 bytes before the end of the ring, then across it.
  const std::uint8_t tailEnd[] = {'a', 'b', 0x0D, 'c'};
  ASSERT_EQ(iqQueuePushBytes(queue.get(), tailEnd, 4), 4);
  std::vector<std::uint8_t> wrapped(300, 'y');
  wrapped[250] = 0x0D;
  ASSERT_EQ(iqQueuePushBytes(queue.get(), wrapped.data(), 300), 300);
  // Queued: 10 x, a, b, CR, c, 300 y with a CR at 250.
  EXPECT_EQ(iqQueueFind(queue.get(), 0x0D, 1000), 13);
  // The result counts bytes up to and including the match, which leaves 0 for not found and lets
  // it serve as a pop count. The CR is the 13th byte, just inside this limit and just outside the
  // next.
  EXPECT_EQ(iqQueueFind(queue.get(), 0x0D, 13), 13);
  EXPECT_EQ(iqQueueFind(queue.get(), 0x0D, 12), 0);
  EXPECT_EQ(iqQueueFind(queue.get(), 'y', 1000), 15);
  EXPECT_EQ(iqQueueFind(queue.get(), 'z', 1000), 0);
  ASSERT_EQ(iqQueuePop(queue.get(), out.data(), 13), 13);
  // The pop took everything through the first CR; c, 250 y and the second CR remain: 1 + 250 + 1 =
  // 252.
  EXPECT_EQ(iqQueueFind(queue.get(), 0x0D, 1000), 252);
  EXPECT_EQ(iqQueueFind(queue.get(), 0x0D, 0), 0);
  EXPECT_EQ(iqQueueLen(queue.get()), 301) << "find removes nothing";
}

TEST_F(QueueTest, SkipRemovesLikePopWithoutCopyingAcrossTheWrap) {
  std::vector<std::uint8_t> out(8000);
  pushSequence(8000, 0);
  ASSERT_EQ(iqQueuePop(queue.get(), out.data(), 7995), 7995);
  pushSequence(20, 3);
  // Queued: 5 bytes before the end of the ring, 20 from its start.
  EXPECT_EQ(iqQueueSkip(queue.get(), 26), 0) << "all or nothing";
  EXPECT_EQ(iqQueueSkip(queue.get(), 0), 0);
  EXPECT_EQ(iqQueueLen(queue.get()), 25);
  // Takes the 5 older bytes and 2 of the new run, so the next byte out is n = 3 + 2.
  EXPECT_EQ(iqQueueSkip(queue.get(), 7), 7);
  EXPECT_EQ(iqQueueLen(queue.get()), 18);
  ASSERT_EQ(iqQueuePop(queue.get(), out.data(), 18), 18);
  for (int i = 0; i < 18; ++i) {
    EXPECT_EQ(out[i], static_cast<std::uint8_t>((3 + 2 + i) * 7)) << i;
  }
}

TEST(MissingQueueTest, IsEmptyAndStaysEmpty) {
  std::uint8_t buffer[4] = {9, 9, 9, 9};
  EXPECT_EQ(iqQueueLen(nullptr), 0);
  EXPECT_EQ(iqQueuePush(nullptr, 1), 0);
  EXPECT_EQ(iqQueuePeek(nullptr, buffer, 4), 0);
  EXPECT_EQ(iqQueuePop(nullptr, buffer, 0), 0);
  EXPECT_EQ(iqQueuePop(nullptr, buffer, 4), 0);
  EXPECT_EQ(iqQueuePushBytes(nullptr, buffer, 4), 0);
  EXPECT_EQ(iqQueueFind(nullptr, 9, 4), 0);
  EXPECT_EQ(iqQueueSkip(nullptr, 4), 0);
  EXPECT_EQ(buffer[0], 9);
}

}  // namespace
