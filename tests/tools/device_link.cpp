/*
 * Moves a symbolic link to make simulated devices come and go: the simulator's first output line
 * names the terminal to link to, and pulling out removes the link before interrupting the
 * simulator.
 */
#include "tests/tools/device_link.h"

#include <csignal>

#include <gtest/gtest.h>

namespace spcball::tools::testing {

void DeviceLink::plugIn(const std::string& device) {
  const std::filesystem::path next = folder_.path("device.next");
  std::filesystem::remove(next);
  std::filesystem::create_symlink(device, next);
  // Renaming over the old link replaces it atomically, so a program opening the path meets no gap
  // between devices.
  std::filesystem::rename(next, path_);
}

void DeviceLink::unplug() {
  std::filesystem::remove(path_);
}

std::unique_ptr<Process> DeviceLink::plugInSimulated(const std::vector<std::string>& simulate,
                                                     std::chrono::milliseconds limit) {
  auto simulator = std::make_unique<Process>(simulate);
  EXPECT_TRUE(simulator->waitFor([&] { return !simulator->outLines().empty(); }, limit))
      << simulator->err();
  plugIn(simulator->outLines().empty() ? "" : simulator->outLines().front());
  return simulator;
}

void DeviceLink::pullOut(Process& simulator, std::chrono::milliseconds limit) {
  unplug();
  simulator.signal(SIGINT);
  EXPECT_EQ(simulator.wait(limit), 0) << simulator.err();
}

}  // namespace spcball::tools::testing
