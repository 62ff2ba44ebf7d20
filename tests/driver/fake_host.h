// A recording host for the driver's tests: every port operation, pause, lookup, message and event
// the driver hands out is recorded in order, and the port's reads are scripted.
#ifndef TESTS_DRIVER_FAKE_HOST_H_
#define TESTS_DRIVER_FAKE_HOST_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "spcball/spcball.h"
#include "tests/support/device_record.h"
#include "tests/support/fake_port.h"

namespace spcball::testing {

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
  std::vector<PostedEvent> events;
  // The port every FakeDevice is on; its operations go into the trace.
  FakePort port;

  FakeHost();
  std::uint64_t totalPause() const;
  std::vector<std::uint32_t> pauses() const;
  // The entries of the trace that start with `prefix`.
  std::vector<std::string> entries(const std::string& prefix) const;
};

// The one host of the test binary; reset() before each test.
FakeHost& fakeHost();
void resetFakeHost();

// The event callback that records what the driver posts.
iqEventCallback recordingCallback();

// A device record on the host's port.
struct FakeDevice : DeviceRecord {
  explicit FakeDevice(const char* settings = "8N1,9600");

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

}  // namespace spcball::testing

#endif  // TESTS_DRIVER_FAKE_HOST_H_
