/*
 * Runs the spcball driver's DeviceLoop on its own thread and measures that thread's CPU time and
 * the process's memory. The options are published under the same device name that loopOptions
 * gives the loop. The thread leaves its result or exception in members that stop() reads only
 * after the join.
 */
#include "bench/host_thread.h"

#include <time.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "host/services.h"
#include "spcball/spcball.h"

namespace spcball::bench {

void publishDriverOptions() {
  host::OptionTable& options = host::hostOptions();
  options.set(kDeviceName, "TransEnable", "on");
  options.set(kDeviceName, "RotEnable", "on");
  options.set(kDeviceName, "DominantAxisOnly", "off");
}

host::DeviceLoopOptions loopOptions(const std::string& portPath) {
  host::DeviceLoopOptions options;
  options.portPath = portPath;
  options.deviceName = kDeviceName;
  options.rate = 9600;
  options.configure = spcballConfig;
  options.reconnectAttempts = 1;
  return options;
}

HostThread::HostThread(host::DeviceLoopOptions options, host::DeviceObserver& observer)
    : loop_(std::move(options), observer) {
  // Started in the body, when every member the lambda reaches through `this` is initialised.
  thread_ = std::thread([this] {
    try {
      result_ = loop_.run();
    } catch (...) {
      // An exception leaving the thread's function would end the process, so it is kept for stop()
      // to rethrow.
      failure_ = std::current_exception();
    }
    // Set after a throw too, so that a wait on finished() ends either way.
    finished_ = true;
  });
  cpuClockValid_ = pthread_getcpuclockid(thread_.native_handle(), &cpuClock_) == 0;
}

HostThread::~HostThread() {
  if (thread_.joinable()) {
    loop_.requestStop();
    thread_.join();
  }
}

host::LoopResult HostThread::stop() {
  if (thread_.joinable()) {
    loop_.requestStop();
    thread_.join();
    // The clock belongs to the joined thread, so callers read cpuTime() before stop().
    cpuClockValid_ = false;
  }
  if (failure_) {
    // The exchange clears failure_, so a second stop() returns result_ instead of throwing again.
    std::rethrow_exception(std::exchange(failure_, nullptr));
  }
  return result_;
}

std::chrono::nanoseconds HostThread::cpuTime() const {
  timespec used{};
  if (!cpuClockValid_ || clock_gettime(cpuClock_, &used) != 0) {
    return std::chrono::nanoseconds(0);
  }
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

MemoryUse memoryUse() {
  MemoryUse use;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t kib = 0;
    // In a line such as "VmRSS: 1234 kB" the extraction takes 1234 and leaves the unit unread.
    fields >> name >> kib;
    if (name == "VmRSS:") {
      use.residentKiB = kib;
    } else if (name == "VmHWM:") {
      use.peakResidentKiB = kib;
    }
  }
  return use;
}

}  // namespace spcball::bench
