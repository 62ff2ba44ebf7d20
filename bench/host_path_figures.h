// The host-path benchmark's figures: the times of this process's threads, a thread's share of a
// core, and the spread of delays.
#ifndef BENCH_HOST_PATH_FIGURES_H_
#define BENCH_HOST_PATH_FIGURES_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace spcball::bench {

using SteadyClock = std::chrono::steady_clock;

inline std::int64_t nanosecondsOf(SteadyClock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

inline double secondsOf(SteadyClock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// The ids of this process's threads.
std::set<pid_t> threadIds();

// The time a thread of this process has spent on a CPU, from the scheduler's own count.
std::optional<std::chrono::nanoseconds> threadCpuTime(pid_t thread);

struct CpuShare {
  double percentOfCore = 0;
  double microsecondsPerEvent = 0;
};

CpuShare cpuShare(std::chrono::nanoseconds used, SteadyClock::duration wall, std::uint64_t events);

struct Delays {
  std::size_t samples = 0;
  double minimumUs = 0, medianUs = 0, p99Us = 0, maximumUs = 0;
};

Delays delaysOf(std::vector<std::int64_t> nanoseconds);
void printDelays(const char* what, const Delays& delays);

}  // namespace spcball::bench

#endif  // BENCH_HOST_PATH_FIGURES_H_
