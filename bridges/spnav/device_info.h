// What the server tells clients about the device.
#ifndef BRIDGES_SPNAV_DEVICE_INFO_H_
#define BRIDGES_SPNAV_DEVICE_INFO_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "bridges/spnav/protocol.h"

namespace spcball::spnav {

// Longer names and paths are cut to this many bytes.
inline constexpr std::size_t kLongestDeviceText = 1024;

struct DeviceInfo {
  std::string name = "Spaceball";
  std::string path;  // the serial device; empty while unknown, and path queries then fail
  std::int32_t type = wire::kSpaceball4000;  // the twelve-button model

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_DEVICE_INFO_H_
