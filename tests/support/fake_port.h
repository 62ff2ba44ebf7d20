// A serial port without a line, for the tests, the fuzz targets and the benchmarks: its reads
// deliver what the caller scripted, its writes and controls go nowhere, and a test that checks
// what the driver asked of the port can have every operation told as a line of a trace.
#ifndef TESTS_SUPPORT_FAKE_PORT_H_
#define TESTS_SUPPORT_FAKE_PORT_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "iq/iq.h"

namespace spcball::testing {

// What one PortRead delivers. `reportedCount`, when set, is the count the port layer claims,
// whatever it copied.
struct ScriptedRead {
  std::vector<std::uint8_t> bytes;
  std::optional<std::int32_t> reportedCount;
};

// The reply a Spaceball gives to a reset, as one read.
ScriptedRead spaceballBanner();

// What the fake port operations act on; a port record reaches it through its hostData.
struct FakePort {
  std::deque<ScriptedRead> reads;  // oldest first; an empty script delivers nothing
  bool failOpen = false;
  // A broken port layer: PortOpen reports success but leaves the port closed.
  bool openLeavesPortClosed = false;
  std::int32_t openFd = 3;
  // Told each operation as a line of a trace, such as "PortRead 1023 -> 45". While it is unset
  // nothing is formatted, so that a fuzz target pays only for the driver's work.
  void (*record)(std::string operation) = nullptr;
};

const iqPortOps& fakePortOps();

// Bytes as a trace shows them: two hex digits each, separated by spaces.
std::string hexBytes(const std::uint8_t* bytes, std::size_t size);

}  // namespace spcball::testing

#endif  // TESTS_SUPPORT_FAKE_PORT_H_
