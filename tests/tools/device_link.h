// A device path that outlives the device behind it, as udev's symbolic link for a USB adapter
// does: a test plugs a simulated device in behind it, pulls it out and plugs in another, each
// step when the test is ready for it rather than on a timer.
#ifndef TESTS_TOOLS_DEVICE_LINK_H_
#define TESTS_TOOLS_DEVICE_LINK_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temporary_folder.h"
#include "tests/tools/process.h"

namespace spcball::tools::testing {

class DeviceLink {
 public:
  // In a folder of its own; nothing is plugged in yet.
  std::string path() const { return path_.string(); }
  // Points the path at `device` in one step.
  void plugIn(const std::string& device);
  // Takes the path away. Do it before the device's line hangs up, as a pulled adapter does: a
  // program that tries the path again must not reach the freed terminal.
  void unplug();

  // Runs `simulate` (a `spcball simulate` command line) and plugs in the device it makes, once
  // it has printed where that is.
  std::unique_ptr<Process> plugInSimulated(const std::vector<std::string>& simulate,
                                           std::chrono::milliseconds limit);
  // Unplugs the simulated device and ends its simulator.
  void pullOut(Process& simulator, std::chrono::milliseconds limit);

 private:
  spcball::testing::TemporaryFolder folder_{"spcball-device"};
  std::filesystem::path path_ = folder_.path("device");
};

}  // namespace spcball::tools::testing

#endif  // TESTS_TOOLS_DEVICE_LINK_H_
