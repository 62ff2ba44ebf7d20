// The end-to-end benchmark's figures: when the simulator sent each packet, the delays from there
// to the clients' reads, a child's share of a core beside its floor's over the same stretch of
// time, and the targets each figure is judged by.
#ifndef BENCH_END_TO_END_FIGURES_H_
#define BENCH_END_TO_END_FIGURES_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "bench/spnav_readers.h"
#include "sim/simulator.h"

namespace spcball::bench {

using Clock = std::chrono::steady_clock;

// When the simulator's write() of each packet's CR returned, by the packet's number.
class SendTimes {
 public:
  SendTimes();

  void record(const sim::Packet& packet, Clock::time_point written);
  std::optional<Clock::time_point> at(std::size_t number) const;
  std::uint16_t last() const { return last_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::atomic<Clock::rep>> times_;
  std::atomic<std::uint16_t> last_{0};
};

struct Delays {
  std::size_t count = 0;
  std::size_t unmatched = 0;                  // records whose packet's send time is missing
  double p50 = 0, p99 = 0, max = 0, min = 0;  // microseconds
};

Delays delaysOf(const std::vector<SpnavReaders::Arrival>& arrivals, const SendTimes& sent);
void printDelays(const char* what, const Delays& delays);

struct Shares {
  double command = 0;  // % of one core
  double floor = 0;
  Clock::duration wall{};

  double ratio() const { return floor > 0 ? command / floor : 0; }
};

// The command's and the floor's shares of one core over the same `seconds` of wall time.
Shares measure(const ChildProcess& command, const ChildProcess& floor, double seconds);
void printShares(const std::string& command, const Shares& shares);

// Every figure with a target, judged at the end of the run.
class Targets {
 public:
  // `value` at most `limit`, both in `unit`; `beside` says what the figure stands with (the
  // shares a ratio is made of, the load average a delay was taken under).
  void judge(std::string what, double value, double limit, std::string unit, std::string beside);
  // Prints every target as met or missed; gives how many were missed.
  int print() const;

 private:
  struct Target {
    std::string what;
    double value;
    double limit;
    std::string unit;
    std::string beside;
  };
  std::vector<Target> targets_;
};

}  // namespace spcball::bench

#endif  // BENCH_END_TO_END_FIGURES_H_
