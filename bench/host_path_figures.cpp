/*
 * Reads thread ids and CPU times from /proc/self/task and turns raw times and delay samples into
 * the figures the benchmark prints. A caller takes threadCpuTime before and after a window and
 * gives the difference, with the wall time, to cpuShare. Delay samples go through delaysOf, and
 * printDelays writes the result as one line.
 */
#include "bench/host_path_figures.h"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace spcball::bench {

std::set<pid_t> threadIds() {
  std::set<pid_t> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) {
    return ids;
  }
  while (const dirent* entry = ::readdir(tasks)) {
    // The entries "." and ".." parse as 0 and are dropped.
    const long id = std::strtol(entry->d_name, nullptr, 10);
    if (id > 0) {
      ids.insert(static_cast<pid_t>(id));
    }
  }
  ::closedir(tasks);
  return ids;
}

std::optional<std::chrono::nanoseconds> threadCpuTime(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/schedstat");
  long long nanoseconds = 0;
  // The first field of schedstat is the time on a CPU in nanoseconds; a thread that has exited has
  // no such file, which gives nullopt.
  if (!(stat >> nanoseconds)) {
    return std::nullopt;
  }
  return std::chrono::nanoseconds(nanoseconds);
}

CpuShare cpuShare(std::chrono::nanoseconds used, SteadyClock::duration wall, std::uint64_t events) {
  CpuShare share;
  share.percentOfCore = 100.0 * std::chrono::duration<double>(used).count() / secondsOf(wall);
  share.microsecondsPerEvent =
      events == 0 ? 0 : std::chrono::duration<double, std::micro>(used).count() / events;
  return share;
}

Delays delaysOf(std::vector<std::int64_t> nanoseconds) {
  Delays delays;
  delays.samples = nanoseconds.size();
  // No samples leave every figure 0, as front() and the ranks need at least one.
  if (nanoseconds.empty()) {
    return delays;
  }
  std::sort(nanoseconds.begin(), nanoseconds.end());
  const auto at = [&](double fraction) {
    // The nearest rank: the smallest sample that at least `fraction` of them do not exceed.
    const auto rank = static_cast<std::size_t>(
        std::max(1.0, std::ceil(fraction * static_cast<double>(nanoseconds.size()))));
    // Of 10 samples, the median has rank 5, index 4; p99 has rank ceil(9.9) = 10, index 9, the
    // maximum.
    return static_cast<double>(nanoseconds[rank - 1]) / 1000.0;
  };
  delays.minimumUs = static_cast<double>(nanoseconds.front()) / 1000.0;
  delays.medianUs = at(0.5);
  delays.p99Us = at(0.99);
  delays.maximumUs = static_cast<double>(nanoseconds.back()) / 1000.0;
  return delays;
}

void printDelays(const char* what, const Delays& delays) {
  std::printf("   %-34s %8zu: median %7.1f us, p99 %7.1f us, min %7.1f us, max %7.1f us\n", what,
              delays.samples, delays.medianUs, delays.p99Us, delays.minimumUs, delays.maximumUs);
}

}  // namespace spcball::bench
