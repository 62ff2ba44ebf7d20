// What the host-path benchmark's host does with the events: checks each against the numbered
// stream, counts it and, during a phase that asks, records when it came.
#ifndef BENCH_COUNTING_OBSERVER_H_
#define BENCH_COUNTING_OBSERVER_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "bench/host_path_figures.h"
#include "bench/sequenced_packets.h"
#include "host/device_loop.h"

namespace spcball::bench {

// Per-event records of one phase, made in advance so that recording allocates nothing.
struct Recording {
  explicit Recording(std::size_t capacity) : eventAt(capacity), readToCallback(capacity) {}

  std::vector<std::int64_t> eventAt;         // steady clock, in ns
  std::vector<std::int64_t> readToCallback;  // from the loop's read to the callback, in ns
  std::atomic<std::size_t> count{0};
};

class CountingObserver : public host::DeviceObserver {
 public:
  explicit CountingObserver(const SequencedPackets& packets) : checker_(packets) {}

  void onEvent(const SpcballEvent& event, SteadyClock::time_point receivedAt) override {
    const SteadyClock::time_point now = SteadyClock::now();
    const auto sinceRead = now - receivedAt;
    if (checker_.check(event) != SequenceChecker::Outcome::kInOrder) {
      outOfOrder_.fetch_add(1, std::memory_order_relaxed);
    }
    if (Recording* recording = recording_.load(std::memory_order_acquire)) {
      const std::size_t at = recording->count.load(std::memory_order_relaxed);
      if (at < recording->eventAt.size()) {
        recording->eventAt[at] = nanosecondsOf(now);
        recording->readToCallback[at] =
            std::chrono::duration_cast<std::chrono::nanoseconds>(sinceRead).count();
        recording->count.store(at + 1, std::memory_order_release);
      }
    }
    events_.fetch_add(1, std::memory_order_release);
  }

  void onStateChange(const host::StateChange& change) override {
    if (change.state == host::DeviceState::kLost) {
      losses_.fetch_add(1);
    }
    state_ = change.state;
  }

  // Events from now on are recorded in `recording` (none with null); call only while no event
  // is expected, between phases.
  void record(Recording* recording) { recording_.store(recording, std::memory_order_release); }

  std::uint64_t events() const { return events_.load(std::memory_order_acquire); }
  std::uint64_t outOfOrder() const { return outOfOrder_.load(std::memory_order_relaxed); }
  std::uint64_t losses() const { return losses_.load(); }
  host::DeviceState state() const { return state_; }

 private:
  SequenceChecker checker_;  // the loop's thread alone
  std::atomic<Recording*> recording_{nullptr};
  std::atomic<std::uint64_t> events_{0};
  std::atomic<std::uint64_t> outOfOrder_{0};
  std::atomic<std::uint64_t> losses_{0};
  std::atomic<host::DeviceState> state_{host::DeviceState::kBringingUp};
};

}  // namespace spcball::bench

#endif  // BENCH_COUNTING_OBSERVER_H_
