// What waits to be written to one client: event records and replies, in a bounded queue.
//
// Replies go ahead of every queued event (behind a message already partly written and the replies
// before them): the client takes the first 32 bytes after its request as the reply, so the fewer
// events stand in between, the better. When the queue is full, the oldest motion record that has
// not started to leave makes room; button records and replies are never dropped, and a queue full
// of them overflows: its client is too far behind to be served. A client that reads too slowly
// for what the device sends loses stale motion records the same way (see the server).
#ifndef BRIDGES_SPNAV_OUTGOING_QUEUE_H_
#define BRIDGES_SPNAV_OUTGOING_QUEUE_H_

#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "bridges/spnav/protocol.h"

namespace spcball::spnav {

struct OutgoingMessage {
  using Clock = std::chrono::steady_clock;
  enum class Kind : std::uint8_t { kMotion, kButton, kReply };
  Kind kind = Kind::kMotion;
  std::uint8_t size = wire::kRecordSize;  // 32, or 4 for the protocol answer
  std::array<std::byte, wire::kRecordSize> bytes{};
  Clock::time_point queuedAt{};  // set by push() unless set before

  static OutgoingMessage record(Kind kind, const wire::Record& words);
  static OutgoingMessage reply(const wire::Request& reply);
  static OutgoingMessage word(std::uint32_t value);

  // The same message to the client, whenever it was queued.
  friend bool operator==(const OutgoingMessage& a, const OutgoingMessage& b) {
    return a.kind == b.kind && a.size == b.size && a.bytes == b.bytes;
  }
};

class OutgoingQueue {
 public:
  explicit OutgoingQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is full and nothing in it may be dropped; the message is not queued.
  bool push(const OutgoingMessage& message);

  // For a client that falls behind: motion records queued before `cutoff` give way to the newer
  // motion record after them. The newest motion record stays, however old: it is where the
  // device is. Answers how many went.
  std::size_t dropMotionQueuedBefore(OutgoingMessage::Clock::time_point cutoff);
  // For a client too slow to take more than the present: every motion record but the newest
  // goes. Answers how many went.
  std::size_t keepOnlyNewestMotion();

  bool empty() const { return messages_.empty(); }
  std::size_t size() const { return messages_.size(); }
  std::uint64_t droppedMotion() const { return droppedMotion_; }
  // Whether a byte has ever been taken.
  bool started() const { return started_; }

  // Points `slices` at the bytes still to write, oldest first; answers how many slices it used.
  std::size_t gather(std::span<iovec> slices) const;
  // `count` bytes from the front have been written.
  void consume(std::size_t count);

  // The messages, front first (for tests and diagnostics).
  const std::deque<OutgoingMessage>& messages() const { return messages_; }

  // What must still reach the client when the queue is handed to another process, oldest first:
  // the rest of a message that has started to leave (as a reply, which is never dropped and
  // which later replies queue behind), then the replies and button records. Motion goes: it is
  // stale by the time the other process writes.
  std::vector<OutgoingMessage> kept() const;
  // Counts the changes to what kept() answers.
  std::uint64_t keptChanges() const { return keptChanges_; }
  // Whether a byte has ever been taken, for a queue taken over from another process.
  void markStarted() { started_ = true; }

 private:
  bool makeRoom();

  std::size_t capacity_;
  std::deque<OutgoingMessage> messages_;
  std::size_t frontWritten_ = 0;  // bytes of the front message already written
  std::uint64_t droppedMotion_ = 0;
  bool started_ = false;
  std::uint64_t keptChanges_ = 0;
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_OUTGOING_QUEUE_H_
