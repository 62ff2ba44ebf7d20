#include "sim/rate_mismatch.h"

#include <algorithm>
#include <cmath>

namespace spcball::sim {
namespace {

constexpr int kBitsPerFrame = 10;
constexpr int kSamplesPerBit = 16;

// The line as the sender drives it, in the sender's bit times from the first start bit.
class SentLine {
 public:
  explicit SentLine(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  long long bitCount() const { return static_cast<long long>(bytes_.size()) * kBitsPerFrame; }

  // The level during sender bit `index`; the line rests at 1 before and after the bytes.
  int levelOfBit(long long index) const {
    if (index < 0 || index >= bitCount()) {
      return 1;
    }
    const auto byte = bytes_[static_cast<std::size_t>(index / kBitsPerFrame)];
    const int position = static_cast<int>(index % kBitsPerFrame);
    if (position == 0) {
      return 0;
    }
    if (position == kBitsPerFrame - 1) {
      return 1;
    }
    return (byte >> (position - 1)) & 1;
  }

  // The level at `time`, in sender bit times.
  int levelAt(double time) const { return levelOfBit(static_cast<long long>(std::floor(time))); }

  // The first bit at or after `from` that starts a 0 after a 1, or -1 when none is left.
  long long nextFallingEdge(long long from) const {
    for (long long index = std::max(from, 0LL); index < bitCount(); ++index) {
      if (levelOfBit(index) == 0 && levelOfBit(index - 1) == 1) {
        return index;
      }
    }
    return -1;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

std::vector<std::uint8_t> receivedAtRate(std::span<const std::uint8_t> sent, int senderRate,
                                         int receiverRate, double edgeLag) {
  if (senderRate <= 0 || receiverRate <= 0) {
    return {sent.begin(), sent.end()};
  }
  const SentLine line(sent);
  // The receiver's bit time in sender bit times.
  const double bit = static_cast<double>(senderRate) / receiverRate;
  const double lag = std::clamp(edgeLag, 0.0, 1.0) * bit / kSamplesPerBit;
  std::vector<std::uint8_t> received;
  long long searchFrom = 0;
  for (;;) {
    const long long edge = line.nextFallingEdge(searchFrom);
    if (edge < 0) {
      break;
    }
    const double start = static_cast<double>(edge) + lag;
    const auto sample = [&](int position) { return line.levelAt(start + (position + 0.5) * bit); };
    const double stopSampleAt = start + (kBitsPerFrame - 0.5) * bit;
    // A start bit that has gone by its middle was a glitch: look for the next edge.
    if (sample(0) != 0) {
      searchFrom = static_cast<long long>(std::floor(start + 0.5 * bit)) + 1;
      continue;
    }
    std::uint8_t byte = 0;
    for (int position = 1; position <= 8; ++position) {
      byte = static_cast<std::uint8_t>(byte | (sample(position) << (position - 1)));
    }
    received.push_back(sample(kBitsPerFrame - 1) == 1 ? byte : 0);
    // The next start bit can only begin once the line has been at 1 after the stop bit's sample.
    searchFrom = static_cast<long long>(std::floor(stopSampleAt)) + 1;
  }
  return received;
}

}  // namespace spcball::sim
