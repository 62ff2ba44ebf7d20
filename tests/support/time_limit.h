// Limits for the waits in tests. A limit bounds a hang; it is no expectation of speed. It is
// derived from how long the awaited thing takes on an idle machine, with room for a small, busy
// machine running the sanitizer build, where every step can take many times as long.
#ifndef TESTS_SUPPORT_TIME_LIMIT_H_
#define TESTS_SUPPORT_TIME_LIMIT_H_

#include <algorithm>
#include <chrono>

namespace spcball::testing {

// Five times what the awaited thing takes on an idle machine, and never less than 10 s.
constexpr std::chrono::milliseconds limitFor(std::chrono::milliseconds idle) {
  return std::max<std::chrono::milliseconds>(std::chrono::seconds(10), 5 * idle);
}

}  // namespace spcball::testing

#endif  // TESTS_SUPPORT_TIME_LIMIT_H_
