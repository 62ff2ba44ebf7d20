/*
 * Makes reproducible packet streams in which x, y and the buttons together identify each packet's
 * event, and checks received events against them. Builder records every packet beside the event
 * values it should lead to, scriptText turns the packets into a script, and SequenceChecker looks
 * up each event's place in the stream to tell losses, repeats and jumps back apart. The checker
 * expects the stream to be played round and round, so its position wraps at the end.
 */
#include "bench/sequenced_packets.h"
#include "host/temporary_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <variant>

namespace spcball::bench {
namespace {

// Motion numbers count in x up to here, then carry into y.
constexpr std::int32_t kCountPerY = 10000;
constexpr std::uint32_t kButtonCount = 12;
// Unescaped lengths; a packet on the wire that is longer carries an escape.
constexpr std::size_t kMotionLength = 16;
constexpr std::size_t kButtonLength = 4;

// Draws from the engine's raw output (the standard distributions differ between libraries), so
// every build makes the same stream.
class Draw {
 public:
  explicit Draw(std::uint32_t seed) : engine_(seed) {}

  // The limit must not be 0.
  std::uint32_t below(std::uint32_t limit) { return engine_() % limit; }

  // Both ends are included: a bound of 2 draws 0 to 4 and shifts it to -2 to 2.
  std::int32_t within(std::int32_t bound) {
    return static_cast<std::int32_t>(below(2 * static_cast<std::uint32_t>(bound) + 1)) - bound;
  }

 private:
  std::mt19937 engine_;
};

// An axis that drifts towards a target that changes now and then, never faster than `speed` plus
// a little jitter per packet: far below what the glitch limiter holds back.
struct DriftingAxis {
  std::int32_t bound;
  std::int32_t speed;
  std::int32_t value = 0;
  std::int32_t target = 0;

  std::int16_t step(Draw& draw) {
    if (draw.below(48) == 0) {
      target = draw.within(bound);
    }
    // From 0 towards 1000 at speed 250, the value moves by 248 to 252.
    const std::int32_t move = std::clamp(target - value, -speed, speed) + draw.within(2);
    // The bounds in use, at most 10000, also keep the value within the 16 bits of the cast below.
    value = std::clamp(value + move, -bound, bound);
    return static_cast<std::int16_t>(value);
  }
};

class Builder {
 public:
  explicit Builder(std::uint32_t seed) : draw_(seed) {}

  // Makes at least `count` packets and up to three more: the last round may add two, and the final
  // release may need a motion packet before it. The result is moved out, so a Builder serves for
  // one stream.
  SequencedPackets build(std::size_t count) {
    while (result_.packets.size() < count) {
      addMotion();
      const std::uint32_t kind = draw_.below(100);
      if (kind < 5) {
        // Flipping one bit always changes the set, so this event differs from that of the motion
        // packet just before it.
        addButtons(buttons_ ^ (1u << draw_.below(kButtonCount)));
      } else if (kind < 8) {
        addKeys();
      }
    }
    // Released buttons at the end make the stream's first events come out the same when it is
    // played again. A motion packet in between keeps the release's event apart from that of the
    // last motion packet, which may have carried no buttons either.
    if (buttons_ != 0) {
      if (!std::holds_alternative<sim::MotionPacket>(result_.packets.back())) {
        addMotion();
      }
      addButtons(0);
    }
    return std::move(result_);
  }

 private:
  // Callers update last_ and motionNumber_ first, because both are recorded here as they stand.
  // `packets` and `expected` grow together, so one index fits both.
  void add(const sim::Packet& packet, std::size_t unescapedLength) {
    const std::vector<std::uint8_t> wire = wireBytes(packet, motionNumber_);
    result_.wireBytes += wire.size();
    result_.packetsWithEscapes += wire.size() > unescapedLength ? 1 : 0;
    result_.packets.push_back(packet);
    result_.expected.push_back(last_);
  }

  void addMotion() {
    const auto count = static_cast<std::int32_t>(result_.motionPackets);
    sim::MotionPacket motion;
    // x and y hold the packet's number, counted from 0: number 12345 gives x 2345 and y 1. Braces
    // evaluate their items from left to right, so the four axes draw in a fixed order and the
    // stream stays the same with every compiler.
    motion.axes = {static_cast<std::int16_t>(count % kCountPerY),
                   static_cast<std::int16_t>(count / kCountPerY),
                   drift_[0].step(draw_),
                   drift_[1].step(draw_),
                   drift_[2].step(draw_),
                   drift_[3].step(draw_)};
    last_.x = motion.axes[0];
    last_.y = motion.axes[1];
    last_.z = motion.axes[2];
    last_.a = motion.axes[3];
    last_.b = motion.axes[4];
    last_.c = motion.axes[5];
    ++motionNumber_;
    ++result_.motionPackets;
    add(motion, kMotionLength);
  }

  void addButtons(std::uint32_t buttons) {
    buttons_ = buttons;
    last_.buttons = buttons;
    ++result_.buttonPackets;
    add(sim::ButtonPacket{static_cast<std::uint16_t>(buttons)}, kButtonLength);
  }

  // A "K" packet replaces the whole button set with its two bits; it must change it.
  void addKeys() {
    std::uint32_t keys = draw_.below(4);
    if (keys == buttons_) {
      // With buttons 3 and a draw of 3, the packet carries 0 instead.
      keys = (keys + 1) % 4;
    }
    buttons_ = keys;
    last_.buttons = keys;
    ++result_.keyPackets;
    add(sim::KeyPacket{static_cast<std::uint8_t>(keys)}, kButtonLength);
  }

  Draw draw_;
  DriftingAxis drift_[4] = {{10000, 250}, {5000, 125}, {5000, 125}, {5000, 125}};
  std::uint32_t buttons_ = 0;
  std::uint16_t motionNumber_ = 0;
  // The running event: a packet changes its own part, and the rest carries over from the packets
  // before.
  EventValues last_;
  SequencedPackets result_;
};

// Appends one script line per packet to a string it does not own, which must outlive it.
struct ScriptLine {
  std::string& text;

  void operator()(const sim::MotionPacket& motion) const {
    text += "motion";
    for (std::int16_t axis : motion.axes) {
      text += ' ';
      text += std::to_string(axis);
    }
    text += '\n';
  }
  void operator()(const sim::ButtonPacket& packet) const {
    text += "buttons " + std::to_string(packet.buttons) + '\n';
  }
  void operator()(const sim::KeyPacket& packet) const {
    text += "key " + std::to_string(packet.keys) + '\n';
  }
};

}  // namespace

EventValues EventValues::of(const SpcballEvent& event) {
  return {event.x, event.y, event.z, event.a, event.b, event.c, event.buttons};
}

SequencedPackets makeSequencedPackets(std::size_t count, std::uint32_t seed) {
  return Builder(seed).build(count);
}

std::string scriptText(const SequencedPackets& packets) {
  std::string text = "# " + std::to_string(packets.packets.size()) + " numbered packets\n";
  for (const sim::Packet& packet : packets.packets) {
    std::visit(ScriptLine{text}, packet);
  }
  return text;
}

// Only motion packets carry a number, so it is set on a copy and other packets ignore it.
std::vector<std::uint8_t> wireBytes(const sim::Packet& packet, std::uint16_t motionNumber) {
  if (const auto* motion = std::get_if<sim::MotionPacket>(&packet)) {
    sim::MotionPacket numbered = *motion;
    numbered.period = motionNumber;
    return sim::encodePacket(numbered);
  }
  return sim::encodePacket(packet);
}

ScriptFile::~ScriptFile() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
  }
}

bool ScriptFile::write(const std::string& text, std::string& error) {
  std::string pattern = host::temporaryPattern("spcball-packets");
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    error = "cannot create a script file in " + pattern + ": " + std::strerror(errno);
    return false;
  }
  // Stored as soon as the file exists, so the destructor removes it even when writing fails.
  path_ = pattern;
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so each round goes on from what is done. An
    // interrupted one is repeated.
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      // The message is made before the close, which could change errno.
      error = "cannot write " + path_ + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  // Some write errors are reported only on closing.
  if (::close(fd) != 0) {
    error = "cannot write " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

SequenceChecker::SequenceChecker(const SequencedPackets& packets) : expected_(packets.expected) {
  // check() reads expected_[next_] and divides by the size, so an empty stream is refused here.
  if (expected_.empty()) {
    throw std::invalid_argument("a sequence check needs packets");
  }
  positions_.reserve(expected_.size());
  for (std::size_t position = 0; position < expected_.size(); ++position) {
    if (!positions_.emplace(keyOf(expected_[position]), position).second) {
      throw std::logic_error("two packets of the stream make the same event");
    }
  }
}

// Packs x into bits 0-15, y into 16-31 and the buttons above. The casts to 16 bits keep a negative
// value's sign from spilling into the other fields. Larger values could share a key, so check()
// compares the full values after the lookup.
std::uint64_t SequenceChecker::keyOf(const EventValues& values) {
  return static_cast<std::uint64_t>(static_cast<std::uint16_t>(values.x)) |
         static_cast<std::uint64_t>(static_cast<std::uint16_t>(values.y)) << 16 |
         static_cast<std::uint64_t>(values.buttons) << 32;
}

// Takes a position up to and including the size; the size itself means the end was reached and
// becomes 0.
void SequenceChecker::advanceTo(std::size_t position) {
  if (position >= expected_.size()) {
    ++counts_.streamsPlayed;
    position -= expected_.size();
  }
  next_ = position;
}

SequenceChecker::Outcome SequenceChecker::check(const SpcballEvent& event) {
  const EventValues values = EventValues::of(event);
  if (values == expected_[next_]) {
    ++counts_.inOrder;
    advanceTo(next_ + 1);
    return Outcome::kInOrder;
  }
  const auto found = positions_.find(keyOf(values));
  if (found == positions_.end() || expected_[found->second] != values) {
    // An unknown event leaves next_ alone, so the following good event is still judged from the
    // same place.
    ++counts_.unknown;
    return Outcome::kUnknown;
  }
  const std::size_t size = expected_.size();
  const std::size_t position = found->second;
  // The distance forward round the stream. With 100 packets, next_ 98 and an event at position 2,
  // it is 4: packets 98, 99, 0 and 1 were skipped. Half the stream or more counts as a step back,
  // so position 90 (distance 92) went back.
  const std::size_t ahead = (position + size - next_) % size;
  Outcome outcome;
  if (position == (next_ + size - 1) % size) {
    ++counts_.repeated;
    outcome = Outcome::kRepeated;
  } else if (ahead < size / 2) {
    ++counts_.skips;
    counts_.skippedPackets += ahead;
    // The skip passed the end of the stream, which advanceTo cannot see from the new position.
    counts_.streamsPlayed += position < next_ ? 1 : 0;
    outcome = Outcome::kSkippedAhead;
  } else {
    ++counts_.wentBack;
    outcome = Outcome::kWentBack;
  }
  // Checking resumes after the event just seen, so one jump is counted once and not again for each
  // later event.
  advanceTo(position + 1);
  return outcome;
}

// Moves the expected position to the start and keeps the counts.
void SequenceChecker::restart() {
  next_ = 0;
}

}  // namespace spcball::bench
