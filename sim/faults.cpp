#include "sim/faults.h"

#include <algorithm>
#include <array>

namespace spcball::sim {
namespace {

using namespace std::chrono_literals;
using Clock = Faults::Clock;

constexpr std::uint8_t kCr = 0x0D;
constexpr std::size_t kOverlongRunLength = 2000;
constexpr std::size_t kLongestNoiseBurst = 8;
// Faults this late are injected at once and the next ones scheduled as if they had been on time
// this long ago, so that a stalled device does not make up for lost faults in one burst.
constexpr auto kLongestLag = 100ms;
constexpr auto kLongestFaultGap = std::chrono::hours(24);

Clock::duration gapOf(double seconds) {
  const auto gap = std::chrono::duration<double>(
      std::clamp(seconds, 0.0, std::chrono::duration<double>(kLongestFaultGap).count()));
  return std::chrono::duration_cast<Clock::duration>(gap);
}

}  // namespace

Faults::Faults(const FaultOptions& options)
    : noiseBytesPerSecond_(options.noiseBytesPerSecond),
      dropProbability_(std::clamp(options.dropProbability, 0.0, 1.0)),
      overlongRunsPerMinute_(options.overlongRunsPerMinute),
      random_(options.seed) {}

void Faults::start(Clock::time_point now) {
  noiseBurst_ = pickNoiseBurst();
  nextNoiseAt_ = now + noiseGap();
  nextRunAt_ = now + runGap();
}

void Faults::dropFrom(std::vector<std::uint8_t>& wire) {
  if (dropProbability_ > 0) {
    std::bernoulli_distribution lost(dropProbability_);
    std::erase_if(wire, [&](std::uint8_t) { return lost(random_); });
  }
}

void Faults::inject(Clock::time_point now, const Send& send) {
  if (noiseBytesPerSecond_ > 0 && now >= nextNoiseAt_) {
    send(junk(noiseBurst_));
    noiseBurst_ = pickNoiseBurst();
    nextNoiseAt_ = std::max(nextNoiseAt_, now - kLongestLag) + noiseGap();
  }
  if (overlongRunsPerMinute_ > 0 && now >= nextRunAt_) {
    send(junk(kOverlongRunLength));
    nextRunAt_ = std::max(nextRunAt_, now - kLongestLag) + runGap();
  }
}

std::optional<Clock::time_point> Faults::nextInjectionAt() const {
  std::optional<Clock::time_point> next;
  if (noiseBytesPerSecond_ > 0) {
    next = nextNoiseAt_;
  }
  if (overlongRunsPerMinute_ > 0 && (!next || nextRunAt_ < *next)) {
    next = nextRunAt_;
  }
  return next;
}

double Faults::receiverEdgeLag() {
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_);
}

// Noise and overlong runs hold no CR, which would end them early, and no packet type, which
// could make a packet out of them.
std::uint8_t Faults::junkByte() {
  static constexpr std::array<std::uint8_t, 4> kExcluded{kCr, '.', 'D', 'K'};
  std::uniform_int_distribution<int> pick(0, 255 - static_cast<int>(kExcluded.size()));
  int byte = pick(random_);
  for (std::uint8_t excluded : kExcluded) {
    if (byte >= excluded) {
      ++byte;
    }
  }
  return static_cast<std::uint8_t>(byte);
}

std::vector<std::uint8_t> Faults::junk(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  std::generate(bytes.begin(), bytes.end(), [this] { return junkByte(); });
  bytes.push_back(kCr);
  return bytes;
}

std::size_t Faults::pickNoiseBurst() {
  return std::uniform_int_distribution<std::size_t>(1, kLongestNoiseBurst)(random_);
}

Clock::duration Faults::noiseGap() const {
  return noiseBytesPerSecond_ > 0 ? gapOf(static_cast<double>(noiseBurst_) / noiseBytesPerSecond_)
                                  : kLongestFaultGap;
}

Clock::duration Faults::runGap() const {
  return overlongRunsPerMinute_ > 0 ? gapOf(60.0 / overlongRunsPerMinute_) : kLongestFaultGap;
}

}  // namespace spcball::sim
