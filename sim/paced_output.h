// What the simulated device has queued for the host, and its writing out at the pace of the line.
#ifndef SIM_PACED_OUTPUT_H_
#define SIM_PACED_OUTPUT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "sim/line_pacer.h"
#include "sim/packets.h"
#include "sim/simulator.h"

namespace spcball::sim {

enum class ChunkKind { kPacket, kBanner, kOther };

class PacedOutput {
 public:
  using Clock = std::chrono::steady_clock;

  // What one turn of writing got out whole, and whether the line failed under it.
  struct Written {
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
    std::uint64_t banners = 0;
    bool lineFailed = false;
  };

  explicit PacedOutput(const SimulatorOptions& options);

  bool empty() const { return chunks_.empty(); }
  // The terminal is full; the device waits until it takes bytes again.
  bool waitingForRoom() const { return waitingForRoom_; }

  // Rates of 0 or less keep the current one.
  void setBitRate(int bitsPerSecond) { pacer_.setBitRate(bitsPerSecond); }

  // `packet` goes to the sent hook once the chunk's last byte is written.
  void queue(std::vector<std::uint8_t> bytes, ChunkKind kind, Clock::time_point now,
             std::optional<Packet> packet = std::nullopt);
  void clear();

  // Writes to `fd` what the line has carried by now (everything, unpaced).
  Written write(int fd, Clock::time_point now);
  // None while nothing is queued or the terminal has no room.
  std::optional<Clock::time_point> nextWriteAt(Clock::time_point now) const;

  // Since when the line has carried nothing; the next step of the script waits for it.
  Clock::time_point lineIdleAt() const { return lineIdleAt_; }
  void setLineIdleAt(Clock::time_point at) { lineIdleAt_ = at; }

 private:
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    ChunkKind kind;
    std::size_t written = 0;
    std::optional<Packet> packet;  // kPacket, for the sent hook
  };

  const bool paced_;
  const bool bytePacing_;
  const PacketSentHook onPacketSent_;
  std::deque<Chunk> chunks_;
  std::size_t queuedBytes_ = 0;
  LinePacer pacer_{9600};
  Clock::time_point lineIdleAt_;
  bool waitingForRoom_ = false;
};

}  // namespace spcball::sim

#endif  // SIM_PACED_OUTPUT_H_
