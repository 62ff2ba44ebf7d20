// Loads the driver module into this program, as a host server loads a driver: the module finds
// the host services here and offers nothing but its entry point.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/driver/fake_host.h"

namespace spcball::testing {
namespace {

std::string run(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (pipe == nullptr) {
    return output;
  }
  std::array<char, 256> chunk;
  while (std::fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) {
    output += chunk.data();
  }
  return output;
}

TEST(ModuleTest, ExportsOnlyTheEntryPoint) {
  const std::string defined =
      run("nm -D --defined-only '" SPCBALL_MODULE_PATH "' | awk '{print $3}'");
  EXPECT_EQ(defined, "spcballConfig\n");
  const std::string undefined = run("nm -D --undefined-only '" SPCBALL_MODULE_PATH "'");
  for (const char* service : {"iqDelay", "iqGetConfig", "ErrorF", "ddxDebug"}) {
    EXPECT_NE(undefined.find(service), std::string::npos) << service << " comes from the host";
  }
  // The driver's one allocation is its state's malloc; it uses no other allocator.
  for (const char* allocator : {"_Znwm", "_Znam", "calloc", "realloc", "__cxa_throw"}) {
    EXPECT_EQ(undefined.find(allocator), std::string::npos) << allocator;
  }
}

TEST(ModuleTest, ConfiguresADeviceThroughTheLoadedEntryPoint) {
  void* module = dlopen(SPCBALL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  using ConfigEntry = int32_t (*)(iqDevice*, iqEventCallback);
  auto config = reinterpret_cast<ConfigEntry>(dlsym(module, "spcballConfig"));
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(dlsym(module, "spcballEnable"), nullptr);

  resetFakeHost();
  fakeHost().options = {{"TransEnable", 1}};
  fakeHost().port.reads = {ScriptedRead{}, spaceballBanner()};
  FakeDevice device;
  ASSERT_EQ(config(&device.device, recordingCallback()), 0) << fakeHost().log;
  EXPECT_EQ(fakeHost().totalPause(), 3'003'000u);
  EXPECT_EQ(fakeHost().entries("iqGetConfig").size(), 3u);
  ASSERT_NE(device.device.priv, nullptr);
  EXPECT_EQ(device.state().filters, static_cast<std::uint32_t>(SPCBALL_TRANS_ENABLE));
  EXPECT_EQ(device.device.Config, config);

  // The installed methods work from here on.
  EXPECT_EQ(device.device.Disable(&device.device), 0);
  EXPECT_EQ(fakeHost().trace.back(), "PortClose");
  dlclose(module);
}

}  // namespace
}  // namespace spcball::testing
