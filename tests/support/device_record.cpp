/*
 * Links device, queue and port by pointers within one record, so a copied record would still point
 * into the original.
 */
#include "tests/support/device_record.h"

#include <cstdlib>

namespace spcball::testing {

DeviceRecord::DeviceRecord(FakePort& fake, const char* settings) {
  port.fd = -1;
  port.name = "/dev/ttyS0";
  port.settings = settings;
  port.ops = &fakePortOps();
  port.hostData = &fake;
  device.name = "spaceball";
  device.port = &port;
  device.pQueue = &queue;
}

DeviceRecord::~DeviceRecord() {
  // Starts out null from `device{}`, which free() accepts.
  std::free(device.priv);
}

}  // namespace spcball::testing
