// A lean host for the fuzz targets: host services that do the work a real host would (formatting
// every message) without recording it, and a port whose reads deliver what a target scripts.
#ifndef FUZZ_FUZZ_HOST_H_
#define FUZZ_FUZZ_HOST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "spcball/spcball.h"

namespace spcball::fuzzing {

struct ScriptedRead {
  std::vector<std::uint8_t> bytes;
  std::optional<std::int32_t> reportedCount;  // the count the port layer claims, when set
};

// Reads the port delivers, oldest first; reads beyond them deliver nothing.
void scriptReads(std::vector<ScriptedRead> reads);
// Answers for the three options, one bit each as in SpcballPrivate.filters.
void setOptions(std::uint32_t filters);

// A device record with its port and queue.
struct Device {
  iqQueue queue{};
  iqPort port{};
  iqDevice device{};
  Device();
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
};

// Configures `device` against a port whose reset reply is a Spaceball's. Aborts if it fails.
void configureOrDie(Device& device, std::uint32_t filters, iqEventCallback callback);

// Reports a broken invariant and aborts, so the fuzzer records the input.
[[noreturn]] void fail(const std::string& what);

}  // namespace spcball::fuzzing

#endif  // FUZZ_FUZZ_HOST_H_
