// A recording host for the driver's tests: every port operation, pause, lookup, message and event
// the driver hands out is recorded in order, and the port's reads are scripted.
#ifndef TESTS_DRIVER_FAKE_HOST_H_
#define TESTS_DRIVER_FAKE_HOST_H_

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "spcball/spcball.h"

namespace spcball::testing {

// What one PortRead delivers. `reportedCount`, when set, is the count the port layer claims,
// whatever it copied.
struct ScriptedRead {
  std::vector<std::uint8_t> bytes;
  std::optional<std::int32_t> reportedCount;
};

struct PostedEvent {
  SpcballEvent record;
  std::size_t logLengthAtPost;  // how much had been logged when the host received it
  // The driver's state as it stood when the host received the event.
  std::optional<SpcballPrivate> stateAtPost;
};

struct FakeHost {
  // Port operations, pauses, option lookups and posts, in order.
  std::vector<std::string> trace;
  std::string log;  // everything written through ErrorF
  std::map<std::string, std::int32_t> options;
  std::deque<ScriptedRead> reads;  // an empty script delivers nothing
  std::vector<PostedEvent> events;
  bool failOpen = false;
  // A broken port layer: PortOpen reports success but leaves the port closed.
  bool openLeavesPortClosed = false;
  std::int32_t openFd = 7;

  std::uint64_t totalPause() const;
  std::vector<std::uint32_t> pauses() const;
  // The entries of the trace that start with `prefix`.
  std::vector<std::string> entries(const std::string& prefix) const;
};

// The one host of the test binary; reset() before each test.
FakeHost& fakeHost();
void resetFakeHost();

// The recording port operations, and the event callback that records what the driver posts.
const iqPortOps& fakePortOps();
iqEventCallback recordingCallback();

// The reply a Spaceball gives to a reset, as one read.
ScriptedRead spaceballBanner();

// A device record with its port and queue, as a host would set them up. Frees the driver's state
// at teardown, as the host does.
struct FakeDevice {
  iqQueue queue{};
  iqPort port{};
  iqDevice device{};

  explicit FakeDevice(const char* settings = "8N1,9600");
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // Configures the record with the driver linked in (freeing the state of an earlier configuration
  // first).
  std::int32_t configure();
  // Configures with a banner scripted for the handshake and the options given, then clears the
  // host's records so a test sees only what follows. Fails the test if configuration fails.
  void configureQuietly(std::uint32_t filters);
  SpcballPrivate& state() { return *static_cast<SpcballPrivate*>(device.priv); }
  std::int32_t feed(const std::vector<std::uint8_t>& bytes);
};

// Makes the next malloc of the code linked into the test binary fail.
void failNextAllocation();
// How many times that code has called malloc.
std::size_t allocationCount();

std::string hexBytes(const std::uint8_t* bytes, std::size_t size);

}  // namespace spcball::testing

#endif  // TESTS_DRIVER_FAKE_HOST_H_
