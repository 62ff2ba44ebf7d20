// The pacing of one client's writes, without sockets: what each look at the client finds, from
// the sends it was given, the buffers its reads freed and the socket's count of unread bytes.
#include "bridges/spnav/write_pacing.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace spcball::spnav {
namespace {

using Look = WritePacing::Look;
using std::chrono::milliseconds;

// A client is stuck after 3000 ms without progress, and 100 ms is the motion lag. The cases pick
// their times around these and around a quarter of the lag, 25 ms: a send found read after 5 ms
// ends catching up, one found read after 30 ms does not.
constexpr WritePacing::Limits kLimits{milliseconds(3000), milliseconds(100)};

// Ignored where the freed-buffer mark tells what the client read.
constexpr int kNoCount = 9999;

// One record serves all five operations. The builders below set what an operation uses and leave
// the rest at its default; freed(), motionGaveWay() and earlierWrites() carry no time, as the
// calls they lead to take none.
struct Step {
  enum class Op { kWrite, kFreed, kLook, kMotionGaveWay, kEarlierWrites } op;
  int atMs = 0;
  int value = 0;  // kWrite: bytes sent; kLook: the socket's count of unread bytes
  Look found = Look::kReady;
  bool catchingUp = false;
};

Step write(int atMs, int bytes) {
  return {Step::Op::kWrite, atMs, bytes};
}
Step freed() {
  return {Step::Op::kFreed};
}
// The last two arguments are what must hold after the look, so a case that leaves out catchingUp
// asserts that it is false.
Step look(int atMs, int counted, Look found, bool catchingUp = false) {
  return {Step::Op::kLook, atMs, counted, found, catchingUp};
}
Step motionGaveWay() {
  return {Step::Op::kMotionGaveWay};
}
Step earlierWrites() {
  return {Step::Op::kEarlierWrites};
}

struct Case {
  std::string name;
  std::vector<Step> steps;
};

TEST(WritePacing, EachLookFindsWhatTheClientsReadsTell) {
  // In the large send, the count falls to 3000 and then, at 2500 ms, to 1000, and the timeout runs
  // anew from there: at 5000 ms only 2500 have passed, so the client is still waiting, and at 5500
  // ms it is stuck.
  const std::vector<Case> cases = {
      {"nothing written yet: ready", {look(0, kNoCount, Look::kReady)}},
      {"one send, read at once",
       {write(0, 32), look(5, kNoCount, Look::kWaiting), freed(),
        look(10, kNoCount, Look::kReady)}},
      {"one send never read: stuck at the timeout, not before",
       {write(0, 32), look(2999, kNoCount, Look::kWaiting), look(3000, kNoCount, Look::kStuck)}},
      {"a send read later than the motion lag: catching up, until one is read at once",
       {write(0, 32), look(150, kNoCount, Look::kWaiting), freed(),
        look(155, kNoCount, Look::kReady, true), write(160, 32), freed(),
        look(165, kNoCount, Look::kReady, false)}},
      {"catching up stays while motion had to give way",
       {write(0, 32), look(150, kNoCount, Look::kWaiting), freed(),
        look(155, kNoCount, Look::kReady, true), motionGaveWay(), write(160, 32), freed(),
        look(165, kNoCount, Look::kReady, true)}},
      {"a read found only after the device paused is not held against the client",
       {write(0, 32), freed(), look(1000, kNoCount, Look::kReady, false)}},
      {"a read that took more than a quarter of the lag does not end catching up",
       {write(0, 32), look(150, kNoCount, Look::kWaiting), freed(),
        look(155, kNoCount, Look::kReady, true), write(200, 32), freed(),
        look(230, kNoCount, Look::kReady, true)}},
      {"a large send is counted; a count that goes down is progress",
       {write(0, 4096), look(1000, 3000, Look::kWaiting), look(2500, 1000, Look::kWaiting),
        look(5000, 1000, Look::kWaiting), look(5500, 1000, Look::kStuck)}},
      {"two small sends are counted, whatever the marks say",
       {write(0, 32), write(1, 32), freed(), look(2, 32, Look::kWaiting),
        look(3, 0, Look::kReady)}},
      {"sends of the process before are counted once",
       {earlierWrites(), write(0, 32), freed(), look(1, 32, Look::kWaiting),
        look(2, 0, Look::kReady), write(3, 32), freed(), look(4, kNoCount, Look::kReady)}},
  };
  // Step times are offsets from this fixed point and are passed in, so a timeout of 3000 ms is
  // tested without waiting for it.
  const WritePacing::Clock::time_point start{};
  for (const Case& c : cases) {
    // Sends, marks and catching up carry over from step to step, so each case needs an object of
    // its own.
    WritePacing pacing;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const auto at = start + milliseconds(step.atMs);
      switch (step.op) {
        case Step::Op::kWrite:
          pacing.wrote(static_cast<std::size_t>(step.value), at);
          break;
        case Step::Op::kFreed:
          pacing.bufferFreed();
          break;
        case Step::Op::kMotionGaveWay:
          pacing.motionGaveWay(true);
          break;
        case Step::Op::kEarlierWrites:
          pacing.assumeEarlierWrites();
          break;
        case Step::Op::kLook: {
          // The step's count goes in where the pacing asks for one. Otherwise it gets 9999, so a
          // look that used the count unasked would see unread bytes and miss the expected result.
          const int counted = pacing.needsCount() ? step.value : kNoCount;
          EXPECT_EQ(pacing.look(at, counted, kLimits), step.found) << c.name << ", step " << i;
          EXPECT_EQ(pacing.catchingUp(), step.catchingUp) << c.name << ", step " << i;
          // Waiting and stuck both count as behind.
          EXPECT_EQ(pacing.behind(), step.found != Look::kReady) << c.name << ", step " << i;
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace spcball::spnav
