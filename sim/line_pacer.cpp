/*
 * Works out when each queued byte has fully left a serial line, from the bit rate and the times
 * passed in. A queue's start fixes when its first byte is delivered, and later bytes follow at
 * whole byte times. Callers must report each change from empty to filled and each count of bytes
 * handed on, or the times drift from the real queue.
 */
#include "sim/line_pacer.h"

#include <algorithm>

namespace spcball::sim {
namespace {

constexpr int kBitsPerByte = 10;

// The rate must be above 0. At 9600 the result is 1,041,666 ns, rounded down.
std::chrono::nanoseconds byteTimeAt(int bitsPerSecond) {
  return std::chrono::nanoseconds(std::int64_t{1'000'000'000} * kBitsPerByte / bitsPerSecond);
}

}  // namespace

int bitRateOf(speed_t speed) {
  switch (speed) {
    case B50:
      return 50;
    case B75:
      return 75;
    case B110:
      return 110;
    case B134:
      return 134;
    case B150:
      return 150;
    case B200:
      return 200;
    case B300:
      return 300;
    case B600:
      return 600;
    case B1200:
      return 1200;
    case B1800:
      return 1800;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    case B460800:
      return 460800;
    case B500000:
      return 500000;
    case B576000:
      return 576000;
    case B921600:
      return 921600;
    case B1000000:
      return 1000000;
    case B1152000:
      return 1152000;
    case B1500000:
      return 1500000;
    case B2000000:
      return 2000000;
    default:
      return 0;
  }
}

LinePacer::LinePacer(int bitsPerSecond) : byteTime_(byteTimeAt(bitsPerSecond)) {}

void LinePacer::setBitRate(int bitsPerSecond) {
  if (bitsPerSecond > 0) {
    byteTime_ = byteTimeAt(bitsPerSecond);
  }
}

void LinePacer::queueStarted(Clock::time_point now) {
  // A line still busy with earlier bytes delays the new ones.
  firstDelivered_ = std::max(lineFreeAt_, now) + byteTime_;
}

std::size_t LinePacer::bytesDue(Clock::time_point now, std::size_t queued) const {
  if (queued == 0 || now < firstDelivered_) {
    return 0;
  }
  const auto extra = static_cast<std::size_t>((now - firstDelivered_) / byteTime_);
  // The first byte is due at firstDelivered_ itself, hence the 1: 2.5 byte times later, 3 bytes
  // are due.
  return std::min(queued, extra + 1);
}

LinePacer::Clock::time_point LinePacer::deliveredAt(std::size_t index) const {
  return firstDelivered_ + byteTime_ * static_cast<Clock::rep>(index);
}

void LinePacer::consumed(std::size_t count) {
  if (count == 0) {
    return;
  }
  // Counts from the delivery time, not from when the write happened, so late writes do not slow
  // the line.
  lineFreeAt_ = deliveredAt(count - 1);
  firstDelivered_ = lineFreeAt_ + byteTime_;
}

}  // namespace spcball::sim
