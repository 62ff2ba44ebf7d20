// What goes wrong on the simulated device's line by chance: noise, dropped bytes and overlong runs,
// all drawn from one random source seeded by the options.
#ifndef SIM_FAULTS_H_
#define SIM_FAULTS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "sim/simulator.h"

namespace spcball::sim {

class Faults {
 public:
  using Clock = std::chrono::steady_clock;
  using Send = std::function<void(std::vector<std::uint8_t> bytes)>;

  explicit Faults(const FaultOptions& options);

  // The device starts sending: the first noise and the first run are due a gap from now.
  void start(Clock::time_point now);

  // Loses each byte of a packet with the drop probability.
  void dropFrom(std::vector<std::uint8_t>& wire);

  // Hands `send` the noise and the overlong run that are due.
  void inject(Clock::time_point now, const Send& send);
  // None while neither noise nor runs are wanted.
  std::optional<Clock::time_point> nextInjectionAt() const;

  // How late a receiver at another rate than the device's notices each start edge
  // (sim/rate_mismatch.h), drawn from the same random source.
  double receiverEdgeLag();

 private:
  std::uint8_t junkByte();
  std::vector<std::uint8_t> junk(std::size_t length);
  std::size_t pickNoiseBurst();
  Clock::duration noiseGap() const;
  Clock::duration runGap() const;

  const double noiseBytesPerSecond_;
  const double dropProbability_;
  const double overlongRunsPerMinute_;
  std::mt19937 random_;
  Clock::time_point nextNoiseAt_;
  Clock::time_point nextRunAt_;
  std::size_t noiseBurst_ = 1;
};

}  // namespace spcball::sim

#endif  // SIM_FAULTS_H_
