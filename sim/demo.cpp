/*
 * Builds the demonstration as a script of packets and pauses. Motion samples and button presses
 * are made as separate lists stamped with absolute milliseconds, merged in time order, then turned
 * into relative pauses. A closing pause fills the rest of the cycle, so that the script lasts
 * exactly one cycle.
 */
#include "sim/demo.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace spcball::sim {
namespace {

constexpr int kMotionIntervalMs = 20;
constexpr double kTranslationAmplitude = 9000;
constexpr double kRotationAmplitude = 4500;

// Waves per cycle for x, y, z, a, b, c: whole numbers, so that every axis is back at rest when
// the cycle ends. A negative count turns the first swing the other way.
constexpr std::array<int, 6> kWavesPerCycle{3, -4, 5, 2, -6, 7};

struct TimedPacket {
  int atMs;
  Packet packet;
};

std::vector<TimedPacket> motion() {
  std::vector<TimedPacket> packets;
  const int cycleMs = static_cast<int>(kDemonstrationCycle.count());
  for (int atMs = 0; atMs < cycleMs; atMs += kMotionIntervalMs) {
    // The floating-point factor comes first, so the division keeps its fraction. A quarter through
    // the cycle the phase is pi/2, and x with its 3 waves is 9000 * sin(3 * pi/2) = -9000.
    const double phase = 2 * std::numbers::pi * atMs / cycleMs;
    MotionPacket packet;
    for (std::size_t axis = 0; axis < packet.axes.size(); ++axis) {
      const double amplitude = axis < 3 ? kTranslationAmplitude : kRotationAmplitude;
      packet.axes[axis] = static_cast<std::int16_t>(
          std::lround(amplitude * std::sin(kWavesPerCycle[axis] * phase)));
    }
    packets.push_back({atMs, packet});
  }
  return packets;
}

// A press half way into each second and its release 400 ms later.
std::vector<TimedPacket> buttonPresses() {
  std::vector<TimedPacket> packets;
  int second = 0;
  for (unsigned button = 0; button < 12; ++button, ++second) {
    packets.push_back(
        {second * 1000 + 500, ButtonPacket{static_cast<std::uint16_t>(1u << button)}});
    packets.push_back({second * 1000 + 900, ButtonPacket{0}});
  }
  // `second` carries on from the 12 buttons, so the keys go down at 12500 and 13500 ms.
  for (std::uint8_t keys : {std::uint8_t{1}, std::uint8_t{2}}) {
    packets.push_back({second * 1000 + 500, KeyPacket{keys}});
    packets.push_back({second * 1000 + 900, KeyPacket{0}});
    ++second;
  }
  return packets;
}

}  // namespace

Script demonstrationScript() {
  std::vector<TimedPacket> timeline = motion();
  const std::vector<TimedPacket> presses = buttonPresses();
  timeline.insert(timeline.end(), presses.begin(), presses.end());
  // Stability keeps motion ahead of a press with the same time, as at 500 ms, because motion was
  // put in first.
  std::stable_sort(timeline.begin(), timeline.end(),
                   [](const TimedPacket& a, const TimedPacket& b) { return a.atMs < b.atMs; });

  Script script;
  int previousMs = 0;
  for (const TimedPacket& timed : timeline) {
    // Packets that share a time follow each other without a pause.
    if (timed.atMs > previousMs) {
      script.emplace_back(std::in_place_type<Pause>,
                          Pause{std::chrono::milliseconds(timed.atMs - previousMs)});
      previousMs = timed.atMs;
    }
    script.emplace_back(std::in_place_type<Packet>, timed.packet);
  }
  const int cycleMs = static_cast<int>(kDemonstrationCycle.count());
  // The cycle must reach at least 13900 ms, the last release, or this pause would be negative.
  script.emplace_back(std::in_place_type<Pause>,
                      Pause{std::chrono::milliseconds(cycleMs - previousMs)});
  return script;
}

}  // namespace spcball::sim
