#include "tests/driver/fake_host.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace spcball::testing {
namespace {

FakeHost host;

std::int32_t fakeOpen(iqPort* port) {
  host.trace.push_back("PortOpen");
  if (host.failOpen) {
    return 1;
  }
  if (!host.openLeavesPortClosed) {
    port->fd = host.openFd;
  }
  return 0;
}

std::int32_t fakeClose(iqPort* port) {
  host.trace.push_back("PortClose");
  port->fd = -1;
  return 0;
}

std::int32_t fakeControl(iqPort*, std::int32_t code, void* argument) {
  std::string entry = "PortControl " + std::to_string(code);
  if (argument != nullptr) {
    entry += " ";
    entry += static_cast<const char*>(argument);
  }
  host.trace.push_back(entry);
  return 0;
}

std::int32_t fakeRead(iqPort*, std::int32_t* length, void* buffer) {
  const std::int32_t capacity = *length;
  ScriptedRead read;
  if (!host.reads.empty()) {
    read = host.reads.front();
    host.reads.pop_front();
  }
  const std::size_t copied = std::min(read.bytes.size(), static_cast<std::size_t>(capacity));
  if (copied > 0) {
    std::memcpy(buffer, read.bytes.data(), copied);
  }
  *length = read.reportedCount.value_or(static_cast<std::int32_t>(copied));
  host.trace.push_back("PortRead " + std::to_string(capacity) + " -> " + std::to_string(*length));
  return 0;
}

std::int32_t fakeWrite(iqPort*, std::int32_t* length, const void* bytes) {
  host.trace.push_back("PortWrite " +
                       hexBytes(static_cast<const std::uint8_t*>(bytes), std::size_t(*length)));
  return 0;
}

std::int32_t recordEvent(iqDevice* device, const void* event) {
  host.trace.push_back("PostEvent");
  PostedEvent posted{};
  std::memcpy(&posted.record, event, sizeof posted.record);
  posted.logLengthAtPost = host.log.size();
  if (device->priv != nullptr) {
    posted.stateAtPost = *static_cast<const SpcballPrivate*>(device->priv);
  }
  host.events.push_back(posted);
  return 0;
}

constexpr iqPortOps kFakePortOps{fakeOpen, fakeClose, fakeControl, nullptr,
                                 nullptr,  fakeRead,  fakeWrite};

}  // namespace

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
  host = FakeHost{};
  ddxDebug = 0;
}

const iqPortOps& fakePortOps() {
  return kFakePortOps;
}

iqEventCallback recordingCallback() {
  return recordEvent;
}

ScriptedRead spaceballBanner() {
  const std::string banner = "\r@1 Spaceball alive and well after a reset.\r";
  return {std::vector<std::uint8_t>(banner.begin(), banner.end()), std::nullopt};
}

FakeDevice::FakeDevice(const char* settings) {
  port.fd = -1;
  port.name = "/dev/ttyS0";
  port.settings = settings;
  port.ops = &kFakePortOps;
  device.name = "spaceball";
  device.port = &port;
  device.pQueue = &queue;
}

FakeDevice::~FakeDevice() {
  std::free(device.priv);
}

std::int32_t FakeDevice::feed(const std::vector<std::uint8_t>& bytes) {
  return device.RawEvents(&device, nullptr, static_cast<std::int32_t>(bytes.size()), bytes.data());
}

std::string hexBytes(const std::uint8_t* bytes, std::size_t size) {
  std::string text;
  char hex[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += hex;
  }
  return text;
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
  return found == host.options.end() ? fallback : found->second;
}

void ErrorF(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char text[4096];
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  host.log += text;
}

}  // extern "C"
