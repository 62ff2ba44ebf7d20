/*
 * Turns raw measurements into the benchmark's figures and verdicts. The simulator's send hook
 * fills a table of times by packet number through record(), and delaysOf() later pairs each client
 * arrival with its entry. measure() compares two child processes over one stretch of wall time.
 * Figures handed to judge() are kept in order until print() compares them with their limits.
 */
#include "bench/end_to_end_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <variant>

namespace spcball::bench {
namespace {

// The device numbers its motion packets in 16 bits from 1 after each reset.
constexpr std::size_t kMostPackets = 65536;

// Run time is summed over threads, so a share can pass 100%. For example, 300 ms of run time in 60
// s gives 0.5%.
double shareOfCore(std::chrono::nanoseconds ran, Clock::duration wall) {
  return 100.0 * static_cast<double>(ran.count()) /
         static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
}

}  // namespace

// Atomics cannot be copied or moved, so the table gets its full size here. Each entry starts at
// zero, which at() takes as not yet sent.
SendTimes::SendTimes() : times_(kMostPackets) {}

void SendTimes::record(const sim::Packet& packet, Clock::time_point written) {
  if (const auto* motion = std::get_if<sim::MotionPacket>(&packet)) {
    times_[motion->period].store(written.time_since_epoch().count(), std::memory_order_relaxed);
    last_.store(motion->period, std::memory_order_relaxed);
  }
}

std::optional<Clock::time_point> SendTimes::at(std::size_t number) const {
  // Numbers wrap as the device's do: 65537 looks up entry 1. A packet that reuses a number
  // overwrites the earlier time.
  const Clock::rep ticks = times_[number % kMostPackets].load(std::memory_order_relaxed);
  if (ticks == 0) {
    return std::nullopt;
  }
  return Clock::time_point(Clock::duration(ticks));
}

Delays delaysOf(const std::vector<SpnavReaders::Arrival>& arrivals, const SendTimes& sent) {
  std::vector<double> micros;
  Delays delays;
  for (const SpnavReaders::Arrival& arrival : arrivals) {
    const auto sentAt = sent.at(arrival.number);
    if (!sentAt) {
      ++delays.unmatched;
      continue;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(arrival.at - *sentAt).count());
  }
  if (micros.empty()) {
    return delays;
  }
  std::sort(micros.begin(), micros.end());
  const auto percentile = [&micros](double share) {
    // Nearest rank as a zero-based index: of 10 sorted delays the median is at ceil(5.0) - 1 = 4
    // and p99 at ceil(9.9) - 1 = 9, the largest.
    const auto index = static_cast<std::size_t>(std::ceil(share * micros.size())) - 1;
    return micros[std::min(index, micros.size() - 1)];
  };
  delays.count = micros.size();
  delays.p50 = percentile(0.50);
  delays.p99 = percentile(0.99);
  delays.min = micros.front();
  delays.max = micros.back();
  return delays;
}

void printDelays(const char* what, const Delays& delays) {
  std::printf("   %-32s median %7.1f us, p99 %7.1f us, max %8.1f us, min %6.1f us\n", what,
              delays.p50, delays.p99, delays.max, delays.min);
}

Shares measure(const ChildProcess& command, const ChildProcess& floor, double seconds) {
  const Clock::time_point start = Clock::now();
  // Both pairs of readings keep the same order inside the clock's start and stop, so command and
  // floor are sampled over nearly equal stretches.
  const std::chrono::nanoseconds commandBefore = command.runTime();
  const std::chrono::nanoseconds floorBefore = floor.runTime();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::chrono::nanoseconds commandRan = command.runTime() - commandBefore;
  const std::chrono::nanoseconds floorRan = floor.runTime() - floorBefore;
  const Clock::duration wall = Clock::now() - start;
  return {shareOfCore(commandRan, wall), shareOfCore(floorRan, wall), wall};
}

void printShares(const std::string& command, const Shares& shares) {
  std::printf("   %-31s %8.3f%% of one core\n", (command + "'s CPU").c_str(), shares.command);
  std::printf("   the floor's CPU                 %8.3f%% of one core\n", shares.floor);
  std::printf("   %-31s %8.2f\n", (command + " / floor").c_str(), shares.ratio());
}

void Targets::judge(std::string what, double value, double limit, std::string unit,
                    std::string beside) {
  targets_.push_back({std::move(what), value, limit, std::move(unit), std::move(beside)});
}

int Targets::print() const {
  int missed = 0;
  for (const Target& target : targets_) {
    // A value equal to its limit is met, so the idle phases' limit of 0 accepts exactly zero
    // wake-ups.
    const bool met = target.value <= target.limit;
    missed += met ? 0 : 1;
    std::printf("   %-38s %8.2f %-3s (<= %g %s: %s)  %s\n", target.what.c_str(), target.value,
                target.unit.c_str(), target.limit, target.unit.c_str(), met ? "met" : "MISSED",
                target.beside.c_str());
  }
  std::printf("   %d met, %d missed\n", static_cast<int>(targets_.size()) - missed, missed);
  return missed;
}

}  // namespace spcball::bench
