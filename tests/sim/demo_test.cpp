/*
 * Walks once through the demonstration script without a device or a real wait, adding up its
 * pauses and following each axis from packet to packet. The totals are checked after the walk:
 * cycle length, packet rate, buttons pressed, and how far each axis went and where it ended.
 */
#include "sim/demo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace spcball::sim {
namespace {

using namespace std::chrono_literals;

// The demonstration must look smooth to a host: its glitch limiter holds back any axis whose
// magnitude grows by more than 5000 between two packets, and it clamps at 10000 and 5000.
TEST(Demonstration, MovesSmoothlyInsideTheRangesAndPressesEveryButton) {
  const Script script = demonstrationScript();
  std::chrono::milliseconds elapsed{0};
  int motionPackets = 0;
  // Starting from zero holds the first packet to within 1000 of rest. The last one is held to the
  // same below, so playing the script again from the top changes an axis by at most 2000, well
  // under 5000.
  std::array<int, 6> previous{};
  std::array<int, 6> largest{};
  std::set<unsigned> pressed;
  bool releasedLast = true;
  for (const ScriptStep& step : script) {
    if (const auto* pause = std::get_if<Pause>(&step)) {
      elapsed += pause->duration;
      continue;
    }
    // A step that is neither a pause nor a packet makes this throw, which fails the test.
    const Packet& packet = std::get<Packet>(step);
    if (const auto* motion = std::get_if<MotionPacket>(&packet)) {
      ++motionPackets;
      for (std::size_t axis = 0; axis < 6; ++axis) {
        const int value = motion->axes[axis];
        EXPECT_LE(std::abs(value), axis < 3 ? 10000 : 5000);
        EXPECT_LE(std::abs(value - previous[axis]), 1000) << "axis " << axis;
        largest[axis] = std::max(largest[axis], std::abs(value));
        previous[axis] = value;
      }
    } else if (const auto* buttons = std::get_if<ButtonPacket>(&packet)) {
      for (unsigned button = 0; button < 12; ++button) {
        if (buttons->buttons & (1u << button)) {
          pressed.insert(button);
        }
      }
      releasedLast = buttons->buttons == 0;
    } else {
      releasedLast = std::get<KeyPacket>(packet).keys == 0;
    }
  }
  EXPECT_EQ(elapsed, kDemonstrationCycle);
  // One motion packet for every 20 ms of the cycle.
  EXPECT_EQ(motionPackets, kDemonstrationCycle / 20ms);
  EXPECT_EQ(pressed.size(), 12u);
  EXPECT_TRUE(releasedLast);
  for (std::size_t axis = 0; axis < 6; ++axis) {
    EXPECT_GE(largest[axis], axis < 3 ? 8000 : 4000) << "axis " << axis << " hardly moves";
    EXPECT_LE(std::abs(previous[axis]), 1000) << "axis " << axis << " does not come back to rest";
  }
}

}  // namespace
}  // namespace spcball::sim
