/*
 * Stands in for the host side of the driver: it defines the functions and the debug flag the
 * driver links against and records their use in one global FakeHost. Port operations, pauses,
 * option lookups and posts share a single trace, so tests can check their order across kinds.
 * Messages go to a separate log, and posted events are copied together with the state at that
 * moment.
 */
#include "tests/driver/fake_host.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace spcball::testing {
namespace {

FakeHost host;

void recordPortOperation(std::string operation) {
  host.trace.push_back(std::move(operation));
}

std::int32_t recordEvent(iqDevice* device, const void* event) {
  host.trace.push_back("PostEvent");
  PostedEvent posted{};
  // Copied at once, so the record does not depend on how long the driver keeps its event.
  std::memcpy(&posted.record, event, sizeof posted.record);
  posted.logLengthAtPost = host.log.size();
  if (device->priv != nullptr) {
    posted.stateAtPost = *static_cast<const SpcballPrivate*>(device->priv);
  }
  host.events.push_back(posted);
  return 0;
}

}  // namespace

FakeHost::FakeHost() {
  port.openFd = 7;
  port.record = recordPortOperation;
}

std::uint64_t FakeHost::totalPause() const {
  std::uint64_t total = 0;
  for (std::uint32_t pause : pauses()) {
    total += pause;
  }
  return total;
}

std::vector<std::uint32_t> FakeHost::pauses() const {
  std::vector<std::uint32_t> result;
  for (const std::string& entry : trace) {
    // rfind with position 0 tests for a prefix. The prefix has 8 characters, so "iqDelay 500"
    // yields 500.
    if (entry.rfind("iqDelay ", 0) == 0) {
      result.push_back(static_cast<std::uint32_t>(std::stoul(entry.substr(8))));
    }
  }
  return result;
}

std::vector<std::string> FakeHost::entries(const std::string& prefix) const {
  std::vector<std::string> result;
  for (const std::string& entry : trace) {
    if (entry.rfind(prefix, 0) == 0) {
      result.push_back(entry);
    }
  }
  return result;
}

FakeHost& fakeHost() {
  return host;
}

void resetFakeHost() {
  // Assigns into the same object, so references from fakeHost() stay valid while their contents
  // start afresh.
  host = FakeHost{};
  ddxDebug = 0;
}

iqEventCallback recordingCallback() {
  return recordEvent;
}

FakeDevice::FakeDevice(const char* settings) : DeviceRecord(host.port, settings) {}

std::int32_t FakeDevice::feed(const std::vector<std::uint8_t>& bytes) {
  return device.RawEvents(&device, nullptr, static_cast<std::int32_t>(bytes.size()), bytes.data());
}

}  // namespace spcball::testing

using spcball::testing::host;

extern "C" {

int32_t ddxDebug = 0;

void iqDelay(uint32_t microseconds) {
  host.trace.push_back("iqDelay " + std::to_string(microseconds));
}

int32_t iqGetConfig(iqDevice* device, const char* key, int32_t kind, int32_t fallback) {
  host.trace.push_back(std::string("iqGetConfig ") + device->name + " " + key + " " +
                       std::to_string(kind) + " " + std::to_string(fallback));
  const auto found = host.options.find(key);
  // An option set to 0 is returned as 0; only a missing key gives the fallback.
  return found == host.options.end() ? fallback : found->second;
}

void ErrorF(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char text[4096];
  // Cuts a message to 4095 characters.
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  host.log += text;
}

}  // extern "C"
