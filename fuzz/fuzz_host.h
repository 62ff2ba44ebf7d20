// A lean host for the fuzz targets: host services that do the work a real host would (formatting
// every message) without recording it, and the fake port, untraced, whose reads a target scripts.
#ifndef FUZZ_FUZZ_HOST_H_
#define FUZZ_FUZZ_HOST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "spcball/spcball.h"
#include "tests/support/device_record.h"
#include "tests/support/fake_port.h"

namespace spcball::fuzzing {

// Reads the port delivers, oldest first; reads beyond them deliver nothing.
void scriptReads(std::vector<testing::ScriptedRead> reads);
// Answers for the three options, one bit each as in SpcballPrivate.filters.
void setOptions(std::uint32_t filters);

// A device record on the fuzz host's port.
struct Device : testing::DeviceRecord {
  Device();
};

// Configures `device` against a port whose reset reply is a Spaceball's. Aborts if it fails.
void configureOrDie(Device& device, std::uint32_t filters, iqEventCallback callback);

// Reports a broken invariant and aborts, so the fuzzer records the input.
[[noreturn]] void fail(const std::string& what);

}  // namespace spcball::fuzzing

#endif  // FUZZ_FUZZ_HOST_H_
