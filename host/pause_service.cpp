// The pause half of the host services (host/services.h): iqDelay, which sleeps on the monotonic
// clock, tells a hook how far it has got, and ends early when a stop is asked for.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "host/services.h"
#include "iq/iq.h"

namespace spcball::host {
namespace {

thread_local const DelayHook* tDelayHook = nullptr;

constexpr long kNanosecondsPerSecond = 1'000'000'000;
constexpr std::chrono::microseconds kDelaySlice{50'000};

timespec advanced(timespec point, std::chrono::microseconds by) {
  const long long nanoseconds = static_cast<long long>(point.tv_nsec) + by.count() * 1000LL;
  point.tv_sec += static_cast<time_t>(nanoseconds / kNanosecondsPerSecond);
  point.tv_nsec = static_cast<long>(nanoseconds % kNanosecondsPerSecond);
  return point;
}

// Sleeps until `deadline` on the monotonic clock; a signal handler that runs meanwhile does not
// cut the sleep short.
void sleepUntil(const timespec& deadline) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

timespec monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

std::chrono::microseconds microsecondsBetween(const timespec& from, const timespec& to) {
  return std::chrono::microseconds((to.tv_sec - from.tv_sec) * 1'000'000LL +
                                   (to.tv_nsec - from.tv_nsec) / 1000);
}

thread_local ScopedDelayInterruption* tInterruption = nullptr;

}  // namespace

struct DelayInterruptionAccess {
  // Sleeps until `deadline`; false when a stop cut the sleep short.
  static bool pauseUntil(const timespec& deadline) {
    ScopedDelayInterruption* interruption = tInterruption;
    if (interruption == nullptr) {
      sleepUntil(deadline);
      return true;
    }
    if (interruption->cutShort_) {
      return false;
    }
    std::vector<pollfd> set;
    for (int fd : interruption->descriptors_) {
      set.push_back({fd, POLLIN, 0});
    }
    for (;;) {
      const std::chrono::microseconds left = microsecondsBetween(monotonicNow(), deadline);
      if (left.count() <= 0) {
        return true;
      }
      const timespec timeout{static_cast<time_t>(left.count() / 1'000'000),
                             static_cast<long>(left.count() % 1'000'000 * 1000)};
      const int ready = ppoll(set.data(), set.size(), &timeout, nullptr);
      if (ready < 0 && errno != EINTR) {
        sleepUntil(deadline);
        return true;
      }
      for (pollfd& entry : set) {
        if ((entry.revents & POLLNVAL) != 0) {
          // A descriptor that is not open can never ask for a stop.
          entry.fd = -1;
        } else if (entry.revents != 0) {
          interruption->cutShort_ = true;
          return false;
        }
      }
    }
  }

  static bool silenced() { return tInterruption != nullptr && tInterruption->cutShort_; }
};

namespace {

void reportDelay(std::chrono::microseconds slept) {
  if (tDelayHook == nullptr || slept.count() <= 0) {
    return;
  }
  try {
    (*tDelayHook)(slept);
  } catch (...) {
    // The hook only watches; a failure there must not cut short a pause the device needs.
  }
}

}  // namespace

bool pausesCutShort() {
  return DelayInterruptionAccess::silenced();
}

ScopedDelayInterruption::ScopedDelayInterruption(std::vector<int> descriptors)
    : descriptors_(std::move(descriptors)), previous_(tInterruption) {
  tInterruption = this;
}

ScopedDelayInterruption::~ScopedDelayInterruption() {
  tInterruption = previous_;
}

ScopedDelayHook::ScopedDelayHook(DelayHook hook) : hook_(std::move(hook)), previous_(tDelayHook) {
  tDelayHook = &hook_;
}

ScopedDelayHook::~ScopedDelayHook() {
  tDelayHook = previous_;
}

}  // namespace spcball::host

extern "C" {

void iqDelay(uint32_t microseconds) {
  using namespace spcball::host;
  // Once a stop has cut a pause short, the pauses after it do not begin at all.
  if (DelayInterruptionAccess::silenced()) {
    return;
  }
  const timespec start = monotonicNow();
  const std::chrono::microseconds total{microseconds};
  // Sliced while a hook listens, so that whoever draws progress hears about it while the pause
  // lasts. Each slice's end is fixed from the start, so the slices add up to the pause however
  // long the hook takes.
  const std::chrono::microseconds slice = tDelayHook != nullptr ? kDelaySlice : total;
  std::chrono::microseconds done{0};
  while (done < total) {
    const std::chrono::microseconds step = std::min(slice, total - done);
    if (!DelayInterruptionAccess::pauseUntil(advanced(start, done + step))) {
      const auto slept = microsecondsBetween(start, monotonicNow()) - done;
      reportDelay(std::clamp(slept, std::chrono::microseconds(0), step));
      return;
    }
    done += step;
    reportDelay(step);
  }
}

}  // extern "C"
