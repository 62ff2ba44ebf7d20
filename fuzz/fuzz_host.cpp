#include "fuzz/fuzz_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace spcball::fuzzing {
namespace {

std::deque<ScriptedRead> reads;
std::uint32_t options = 0;

std::int32_t openPort(iqPort* port) {
  port->fd = 3;
  return 0;
}

std::int32_t closePort(iqPort* port) {
  port->fd = -1;
  return 0;
}

std::int32_t controlPort(iqPort*, std::int32_t, void*) {
  return 0;
}

std::int32_t readPort(iqPort*, std::int32_t* length, void* buffer) {
  if (reads.empty()) {
    *length = 0;
    return 0;
  }
  const ScriptedRead read = std::move(reads.front());
  reads.pop_front();
  const std::size_t copied = std::min(read.bytes.size(), static_cast<std::size_t>(*length));
  if (copied > 0) {
    std::memcpy(buffer, read.bytes.data(), copied);
  }
  *length = read.reportedCount.value_or(static_cast<std::int32_t>(copied));
  return 0;
}

std::int32_t writePort(iqPort*, std::int32_t*, const void*) {
  return 0;
}

constexpr iqPortOps kPortOps{openPort, closePort, controlPort, nullptr,
                             nullptr,  readPort,  writePort};

}  // namespace

void scriptReads(std::vector<ScriptedRead> scripted) {
  reads.assign(std::make_move_iterator(scripted.begin()), std::make_move_iterator(scripted.end()));
}

void setOptions(std::uint32_t filters) {
  options = filters;
}

Device::Device() {
  port.fd = -1;
  port.name = "/dev/fuzz";
  port.settings = "8N1,9600";
  port.ops = &kPortOps;
  device.name = "fuzz";
  device.port = &port;
  device.pQueue = &queue;
}

Device::~Device() {
  std::free(device.priv);
}

void configureOrDie(Device& device, std::uint32_t filters, iqEventCallback callback) {
  const std::string banner = "\r@1 Spaceball alive and well\r";
  scriptReads({ScriptedRead{}, ScriptedRead{{banner.begin(), banner.end()}, std::nullopt}});
  setOptions(filters);
  const std::int32_t debug = ddxDebug;
  ddxDebug = 0;
  if (spcballConfig(&device.device, callback) != 0 || device.device.priv == nullptr) {
    fail("configuration against a Spaceball's reply failed");
  }
  ddxDebug = debug;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

}  // namespace spcball::fuzzing

extern "C" {

int32_t ddxDebug = 0;

void iqDelay(uint32_t) {}

int32_t iqGetConfig(iqDevice*, const char* key, int32_t, int32_t fallback) {
  using spcball::fuzzing::options;
  if (std::strcmp(key, "DominantAxisOnly") == 0) {
    return (options & SPCBALL_DOMINANT_AXIS_ONLY) != 0;
  }
  if (std::strcmp(key, "TransEnable") == 0) {
    return (options & SPCBALL_TRANS_ENABLE) != 0;
  }
  if (std::strcmp(key, "RotEnable") == 0) {
    return (options & SPCBALL_ROT_ENABLE) != 0;
  }
  return fallback;
}

void ErrorF(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
}

}  // extern "C"
