// What the host-path benchmark and the soak run share: the spcball driver served by the host's
// DeviceLoop on a thread of its own, that thread's CPU time, and the process's memory.
#ifndef BENCH_HOST_THREAD_H_
#define BENCH_HOST_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>

#include "host/device_loop.h"

namespace spcball::bench {

inline constexpr const char* kDeviceName = "spaceball";

// Both programs check events against what was sent, so the driver reports every axis and filters
// none away: translations and rotations on, the dominant-axis filter off.
void publishDriverOptions();

// A loop for the spcball driver on `portPath` at 9600 bit/s that gives up after one failed
// attempt to come back.
host::DeviceLoopOptions loopOptions(const std::string& portPath);

// Runs DeviceLoop::run() on a thread of its own from construction until stop() or destruction.
class HostThread {
 public:
  HostThread(host::DeviceLoopOptions options, host::DeviceObserver& observer);
  ~HostThread();
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  // Asks the loop to stop and waits for its thread; rethrows what run() threw.
  host::LoopResult stop();
  host::DeviceLoop& loop() { return loop_; }
  // run() has returned.
  bool finished() const { return finished_; }
  // The CPU time the loop's thread has used so far (0 once it has been stopped).
  std::chrono::nanoseconds cpuTime() const;

 private:
  host::DeviceLoop loop_;
  std::atomic<bool> finished_{false};
  host::LoopResult result_ = host::LoopResult::kStopped;
  std::exception_ptr failure_;
  std::thread thread_;
  clockid_t cpuClock_{};
  bool cpuClockValid_ = false;
};

struct MemoryUse {
  std::uint64_t residentKiB = 0;      // VmRSS
  std::uint64_t peakResidentKiB = 0;  // VmHWM
};

// From /proc/self/status; zeros where it cannot be read.
MemoryUse memoryUse();

}  // namespace spcball::bench

#endif  // BENCH_HOST_THREAD_H_
