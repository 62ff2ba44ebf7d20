// The one wait of the tests: try something until it holds or a limit passes. A limit bounds a
// hang (see time_limit.h); what the test judges is whether the thing held, never how soon.
#ifndef TESTS_SUPPORT_WAIT_UNTIL_H_
#define TESTS_SUPPORT_WAIT_UNTIL_H_

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace spcball::testing {

// What happens between two tries: given the time left (never more than the limit), it waits
// for a change, by sleeping or by polling a descriptor, and answers false when nothing more can
// change (a closed pipe, say), so that the wait ends early.
using PauseBetweenTries = std::function<bool(std::chrono::milliseconds left)>;

// Sleeps `step` at most between tries.
inline PauseBetweenTries sleepingFor(std::chrono::milliseconds step) {
  return [step](std::chrono::milliseconds left) {
    std::this_thread::sleep_for(std::min(step, left));
    return true;
  };
}

// The end of a limit, for a wait made of blocking calls (a poll before each read).
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : end_(Clock::now() + limit) {}
  // The time left, in whole milliseconds rounded up; zero once the limit has passed.
  std::chrono::milliseconds left() const {
    return std::max(std::chrono::milliseconds::zero(),
                    std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()));
  }
  // The same, as poll() takes it.
  int pollTimeout() const { return static_cast<int>(left().count()); }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point end_;
};

// Calls `done` until it answers true, and answers its last answer: once more at the limit, and
// at once when `pause` says that nothing more can change.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      const PauseBetweenTries& pause = sleepingFor(std::chrono::milliseconds(1))) {
  const Deadline deadline(limit);
  while (!done()) {
    const auto left = deadline.left();
    if (left == std::chrono::milliseconds::zero() || !pause(left)) {
      return done();
    }
  }
  return true;
}

}  // namespace spcball::testing

#endif  // TESTS_SUPPORT_WAIT_UNTIL_H_
