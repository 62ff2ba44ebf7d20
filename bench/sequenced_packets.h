// A stream of Spaceball packets in which every event can be told from every other, so that a
// host's output can be checked against what was sent: nothing lost, doubled or reordered.
//
// Motion packets count in their first two axes: x is the motion packet's number modulo 10000
// and y the number divided by 10000, so every motion packet differs from every other and moves
// by one step, which the driver's glitch limiter leaves alone. The other four axes drift as a
// hand on the ball would. Now and then a "." or "K" packet changes the buttons; its event repeats
// the last motion's axes with the new button set. The stream ends with the buttons released, so
// that a device playing it again from the top produces the same events again.
#ifndef BENCH_SEQUENCED_PACKETS_H_
#define BENCH_SEQUENCED_PACKETS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/packets.h"
#include "spcball/spcball.h"

namespace spcball::bench {

// What one event carries, as the driver posts it.
struct EventValues {
  std::int32_t x = 0, y = 0, z = 0, a = 0, b = 0, c = 0;
  std::uint32_t buttons = 0;

  static EventValues of(const SpcballEvent& event);
  friend bool operator==(const EventValues&, const EventValues&) = default;
};

struct SequencedPackets {
  std::vector<sim::Packet> packets;
  // expected[i]: the event that packets[i] makes a driver post with translations and rotations
  // on and the dominant-axis filter off, when the stream is played from its start on a freshly
  // configured device, or again after its end.
  std::vector<EventValues> expected;
  std::size_t motionPackets = 0;
  std::size_t buttonPackets = 0;
  std::size_t keyPackets = 0;
  // Packets with at least one escaped data byte, numbered as the simulator numbers them.
  std::size_t packetsWithEscapes = 0;
  std::size_t wireBytes = 0;
};

// The stream the host-path benchmark and the soak run play.
inline constexpr std::size_t kStreamPackets = 20000;
inline constexpr std::uint32_t kStreamSeed = 20240605;

// At least `count` packets (a few more may close the stream), from a fixed seed.
SequencedPackets makeSequencedPackets(std::size_t count, std::uint32_t seed);

// The packets as a simulator script (sim/script.h), without pauses: at the line's rate when the
// simulator paces its output, as fast as the terminal takes them otherwise.
std::string scriptText(const SequencedPackets& packets);

// A packet as it travels; a motion packet carries `motionNumber` in the field that hosts do not
// read (the simulator numbers its motion packets from 1 after each reset).
std::vector<std::uint8_t> wireBytes(const sim::Packet& packet, std::uint16_t motionNumber);

// A script file in the temporary directory that is removed with this object.
class ScriptFile {
 public:
  ScriptFile() = default;
  ~ScriptFile();
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;

  bool write(const std::string& text, std::string& error);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Follows a host's events through the stream. Not thread-safe: one thread checks.
class SequenceChecker {
 public:
  enum class Outcome {
    kInOrder,       // the event the next packet should make
    kSkippedAhead,  // a later packet's event: the packets in between made none
    kRepeated,      // the previous event again
    kWentBack,      // an earlier packet's event
    kUnknown        // no packet of the stream makes this event
  };

  struct Counts {
    std::uint64_t inOrder = 0;
    std::uint64_t skippedPackets = 0;  // packets passed over by kSkippedAhead
    std::uint64_t skips = 0;
    std::uint64_t repeated = 0;
    std::uint64_t wentBack = 0;
    std::uint64_t unknown = 0;
    std::uint64_t streamsPlayed = 0;  // times the check passed the stream's end

    bool clean() const { return skips == 0 && repeated == 0 && wentBack == 0 && unknown == 0; }
  };

  explicit SequenceChecker(const SequencedPackets& packets);

  Outcome check(const SpcballEvent& event);
  // The device starts the stream again from its first packet (after a reset).
  void restart();
  // The stream position of the packet whose event comes next.
  std::size_t next() const { return next_; }
  const Counts& counts() const { return counts_; }

 private:
  static std::uint64_t keyOf(const EventValues& values);
  void advanceTo(std::size_t position);

  const std::vector<EventValues>& expected_;
  std::unordered_map<std::uint64_t, std::size_t> positions_;
  std::size_t next_ = 0;
  Counts counts_;
};

}  // namespace spcball::bench

#endif  // BENCH_SEQUENCED_PACKETS_H_
