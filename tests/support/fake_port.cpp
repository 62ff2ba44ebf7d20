/*
 * Stands in for a serial port through a table of functions that reach their FakePort by the port's
 * hostData. Opening sets the port's fd and closing sets it to -1, but reads and writes do not
 * check it. Reads consume the script from the front, while writes and controls change nothing.
 * When `record` is set, it is handed one line of text for each operation.
 */
#include "tests/support/fake_port.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace spcball::testing {
namespace {

FakePort& fakeOf(iqPort* port) {
  return *static_cast<FakePort*>(port->hostData);
}

std::int32_t openPort(iqPort* port) {
  FakePort& fake = fakeOf(port);
  if (fake.record != nullptr) {
    fake.record("PortOpen");
  }
  // Comes after the trace line, so a refused open is still recorded; the port's fd is left as it
  // was.
  if (fake.failOpen) {
    return 1;
  }
  if (!fake.openLeavesPortClosed) {
    port->fd = fake.openFd;
  }
  return 0;
}

std::int32_t closePort(iqPort* port) {
  FakePort& fake = fakeOf(port);
  if (fake.record != nullptr) {
    fake.record("PortClose");
  }
  port->fd = -1;
  return 0;
}

std::int32_t controlPort(iqPort* port, std::int32_t code, void* argument) {
  FakePort& fake = fakeOf(port);
  if (fake.record != nullptr) {
    std::string operation = "PortControl " + std::to_string(code);
    if (argument != nullptr) {
      operation += " ";
      // Read as text up to its zero byte, so a traced control needs a zero-terminated argument.
      operation += static_cast<const char*>(argument);
    }
    fake.record(std::move(operation));
  }
  return 0;
}

std::int32_t readPort(iqPort* port, std::int32_t* length, void* buffer) {
  FakePort& fake = fakeOf(port);
  const std::int32_t capacity = *length;
  // Stays empty when the script has run out, which makes *length 0 while the call still reports
  // success.
  ScriptedRead read;
  if (!fake.reads.empty()) {
    read = std::move(fake.reads.front());
    fake.reads.pop_front();
  }
  // What exceeds the capacity is lost, not kept for the next read: of 50 scripted bytes, a read of
  // 20 copies 20 and drops 30.
  const std::size_t copied = std::min(read.bytes.size(), static_cast<std::size_t>(capacity));
  if (copied > 0) {
    std::memcpy(buffer, read.bytes.data(), copied);
  }
  *length = read.reportedCount.value_or(static_cast<std::int32_t>(copied));
  if (fake.record != nullptr) {
    fake.record("PortRead " + std::to_string(capacity) + " -> " + std::to_string(*length));
  }
  return 0;
}

std::int32_t writePort(iqPort* port, std::int32_t* length, const void* bytes) {
  FakePort& fake = fakeOf(port);
  if (fake.record != nullptr) {
    fake.record("PortWrite " +
                hexBytes(static_cast<const std::uint8_t*>(bytes), std::size_t(*length)));
  }
  return 0;
}

constexpr iqPortOps kFakePortOps{openPort, closePort, controlPort, nullptr,
                                 nullptr,  readPort,  writePort};

}  // namespace

ScriptedRead spaceballBanner() {
  // Holds only the "@1" line, so it passes passesReplyTest() but not holdsWholeBanner(), which
  // looks for an "@2" line.
  const std::string banner = "\r@1 Spaceball alive and well after a reset.\r";
  return {std::vector<std::uint8_t>(banner.begin(), banner.end()), std::nullopt};
}

const iqPortOps& fakePortOps() {
  return kFakePortOps;
}

std::string hexBytes(const std::uint8_t* bytes, std::size_t size) {
  std::string text;
  // Room for a space, two digits and the terminating zero.
  char hex[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += hex;
  }
  return text;
}

}  // namespace spcball::testing
