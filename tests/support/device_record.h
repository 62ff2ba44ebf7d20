// A device record with its port and queue, as a host sets them up, its port served by the fake
// port operations. Frees the driver's state at teardown, as a host does.
#ifndef TESTS_SUPPORT_DEVICE_RECORD_H_
#define TESTS_SUPPORT_DEVICE_RECORD_H_

#include "iq/iq.h"
#include "tests/support/fake_port.h"

namespace spcball::testing {

struct DeviceRecord {
  iqQueue queue{};
  iqPort port{};
  iqDevice device{};

  explicit DeviceRecord(FakePort& fake, const char* settings = "8N1,9600");
  ~DeviceRecord();
  DeviceRecord(const DeviceRecord&) = delete;
  DeviceRecord& operator=(const DeviceRecord&) = delete;
};

}  // namespace spcball::testing

#endif  // TESTS_SUPPORT_DEVICE_RECORD_H_
