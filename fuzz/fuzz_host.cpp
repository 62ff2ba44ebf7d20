/*
 * Supplies the host functions and debug flag the driver links against, and one port and option set
 * shared by the whole process. A target scripts the reads and sets the options before it
 * configures a device, as configureOrDie() does.
 */
#include "fuzz/fuzz_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace spcball::fuzzing {
namespace {

testing::FakePort scriptedPort;
std::uint32_t options = 0;

}  // namespace

void scriptReads(std::vector<testing::ScriptedRead> scripted) {
  // Replaces whatever an earlier input left unread, so no bytes carry over into the next run.
  scriptedPort.reads.assign(std::make_move_iterator(scripted.begin()),
                            std::make_move_iterator(scripted.end()));
}

void setOptions(std::uint32_t filters) {
  options = filters;
}

Device::Device() : DeviceRecord(scriptedPort) {}

void configureOrDie(Device& device, std::uint32_t filters, iqEventCallback callback) {
  scriptReads({testing::ScriptedRead{}, testing::spaceballBanner()});
  setOptions(filters);
  // Debug messages are muted for the configuration alone; the caller's setting is back in force
  // for the run that follows.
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
  // Keys other than the three options get the default the driver passed in.
  return fallback;
}

void ErrorF(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  // The text is formatted and then dropped, so the format and its arguments are still exercised;
  // output is cut at 1023 characters.
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
}

}  // extern "C"
