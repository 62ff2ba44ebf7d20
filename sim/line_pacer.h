// The time a serial line takes to carry bytes, so that a simulated device delivers them no faster
// than a real one would.
#ifndef SIM_LINE_PACER_H_
#define SIM_LINE_PACER_H_

#include <termios.h>
#include <chrono>
#include <cstddef>

namespace spcball::sim {

// The bits per second a termios speed stands for; 0 for B0 and for speeds this table lacks.
int bitRateOf(speed_t speed);

// Tracks when queued bytes have gone out on a line that carries 10 bits per byte (start bit,
// eight data bits, stop bit). A byte counts as delivered once its last bit has left. All times are
// passed in, so the arithmetic can be checked without a clock.
class LinePacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LinePacer(int bitsPerSecond);

  // Takes effect for bytes not yet delivered; rates of 0 or less keep the current one.
  void setBitRate(int bitsPerSecond);
  Clock::duration byteTime() const { return byteTime_; }

  // Bytes were queued on an empty queue at `now`: the first of them goes out as soon as the line
  // has finished with whatever it carried before.
  void queueStarted(Clock::time_point now);

  // How many of the `queued` bytes have been delivered by `now`.
  std::size_t bytesDue(Clock::time_point now, std::size_t queued) const;

  // When the byte at `index` in the queue (0: the first) will have been delivered.
  Clock::time_point deliveredAt(std::size_t index) const;

  // The first `count` queued bytes were handed on.
  void consumed(std::size_t count);

  // When the last byte handed on was delivered; the line has been idle since.
  Clock::time_point lineFreeAt() const { return lineFreeAt_; }

 private:
  Clock::duration byteTime_;
  Clock::time_point firstDelivered_{};
  Clock::time_point lineFreeAt_{};
};

}  // namespace spcball::sim

#endif  // SIM_LINE_PACER_H_
