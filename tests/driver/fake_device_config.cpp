// Configuring a fake device with the driver linked into the test binary.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/driver/fake_host.h"

namespace spcball::testing {

// Clearing the pointer after the free keeps a failed configuration from leaving a dangling state.
// std::free accepts null, so a first call works too.
std::int32_t FakeDevice::configure() {
  std::free(device.priv);
  device.priv = nullptr;
  return spcballConfig(&device, recordingCallback());
}

// The options stay set in the host afterwards. ddxDebug is put back only when both assertions
// hold.
void FakeDevice::configureQuietly(std::uint32_t filters) {
  fakeHost().options["DominantAxisOnly"] = (filters & SPCBALL_DOMINANT_AXIS_ONLY) != 0;
  fakeHost().options["TransEnable"] = (filters & SPCBALL_TRANS_ENABLE) != 0;
  fakeHost().options["RotEnable"] = (filters & SPCBALL_ROT_ENABLE) != 0;
  const std::int32_t debug = ddxDebug;
  ddxDebug = 0;
  // The handshake gets an empty read first and then the banner.
  fakeHost().port.reads = {ScriptedRead{}, spaceballBanner()};
  ASSERT_EQ(configure(), 0) << fakeHost().log;
  ASSERT_EQ(state().filters, filters);
  ddxDebug = debug;
  fakeHost().trace.clear();
  fakeHost().log.clear();
  fakeHost().port.reads.clear();
}

}  // namespace spcball::testing
