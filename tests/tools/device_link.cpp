#include "tests/tools/device_link.h"

namespace spcball::tools::testing {

void DeviceLink::plugIn(const std::string& device) {
  const std::filesystem::path next = folder_.path("device.next");
  std::filesystem::remove(next);
  std::filesystem::create_symlink(device, next);
  std::filesystem::rename(next, path_);
}

void DeviceLink::unplug() {
  std::filesystem::remove(path_);
}

}  // namespace spcball::tools::testing
