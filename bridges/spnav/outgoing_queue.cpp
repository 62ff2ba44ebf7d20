/*
 * Keeps one client's outgoing messages in the order they will be written, and decides which may be
 * dropped. The writer calls gather() to get slices of the unsent bytes, then consume() with the
 * number actually written. frontWritten_ records how far into the front message the writing has
 * come; while it is above zero, that message is neither moved nor removed until its last byte is
 * out. keptChanges_ goes up whenever the answer of kept() changes, so each path that alters the
 * queue has to weigh whether it does.
 */
#include "bridges/spnav/outgoing_queue.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace spcball::spnav {

OutgoingMessage OutgoingMessage::record(Kind kind, const wire::Record& words) {
  OutgoingMessage message;
  message.kind = kind;
  std::memcpy(message.bytes.data(), words.data(), sizeof(words));
  return message;
}

OutgoingMessage OutgoingMessage::reply(const wire::Request& reply) {
  OutgoingMessage message;
  message.kind = Kind::kReply;
  std::memcpy(message.bytes.data(), &reply, sizeof(reply));
  return message;
}

// Marked as a reply, so push() puts it ahead of queued events; only its first 4 bytes are sent.
OutgoingMessage OutgoingMessage::word(std::uint32_t value) {
  OutgoingMessage message;
  message.kind = Kind::kReply;
  message.size = wire::kWordSize;
  std::memcpy(message.bytes.data(), &value, sizeof(value));
  return message;
}

bool OutgoingQueue::makeRoom() {
  // A message that has started to leave must finish, or the stream would lose its framing.
  const auto first = messages_.begin() + (frontWritten_ > 0 ? 1 : 0);
  const auto motion = std::find_if(first, messages_.end(), [](const OutgoingMessage& message) {
    return message.kind == OutgoingMessage::Kind::kMotion;
  });
  if (motion == messages_.end()) {
    return false;
  }
  messages_.erase(motion);
  ++droppedMotion_;
  return true;
}

bool OutgoingQueue::push(const OutgoingMessage& message) {
  if (messages_.size() >= capacity_ && !makeRoom()) {
    return false;
  }
  // Queued motion is not part of kept(), so neither adding it here nor dropping it in makeRoom()
  // counts as a change.
  if (message.kind != OutgoingMessage::Kind::kMotion) {
    ++keptChanges_;
  }
  OutgoingMessage stamped = message;
  if (stamped.queuedAt == OutgoingMessage::Clock::time_point{}) {
    stamped.queuedAt = OutgoingMessage::Clock::now();
  }
  if (stamped.kind != OutgoingMessage::Kind::kReply) {
    messages_.push_back(stamped);
    return true;
  }
  // Skips the partly written front, then the replies already waiting. With a half-sent button
  // record, reply A and a motion record queued, a new reply lands between A and the motion.
  auto place = messages_.begin() + (frontWritten_ > 0 ? 1 : 0);
  while (place != messages_.end() && place->kind == OutgoingMessage::Kind::kReply) {
    ++place;
  }
  messages_.insert(place, stamped);
  return true;
}

std::size_t OutgoingQueue::dropMotionQueuedBefore(OutgoingMessage::Clock::time_point cutoff) {
  const auto isMotion = [](const OutgoingMessage& message) {
    return message.kind == OutgoingMessage::Kind::kMotion;
  };
  const auto newest = std::find_if(messages_.rbegin(), messages_.rend(), isMotion);
  if (newest == messages_.rend()) {
    return 0;
  }
  // base() points one past the element a reverse iterator stands for, so one step back gives the
  // newest motion record itself. The range below ends before it, which is what spares it.
  const auto last = std::prev(newest.base());
  const auto first = messages_.begin() + (frontWritten_ > 0 ? 1 : 0);
  // When the newest motion record is the partly written front, `first` lies beyond `last`, which
  // is no valid range for remove_if.
  if (first >= last) {
    return 0;
  }
  // Replies and button records in the range keep their order. A motion record queued exactly at
  // the cutoff stays.
  const auto kept = std::remove_if(first, last, [&](const OutgoingMessage& message) {
    return isMotion(message) && message.queuedAt < cutoff;
  });
  const auto dropped = static_cast<std::size_t>(last - kept);
  messages_.erase(kept, last);
  droppedMotion_ += dropped;
  return dropped;
}

std::size_t OutgoingQueue::keepOnlyNewestMotion() {
  return dropMotionQueuedBefore(OutgoingMessage::Clock::time_point::max());
}

std::size_t OutgoingQueue::gather(std::span<iovec> slices) const {
  std::size_t used = 0;
  // Applies to the front message alone: with 10 of its 32 bytes written, the first slice covers 22
  // bytes and later ones whole messages. The slices point into the queue, so use them before
  // changing it.
  std::size_t skip = frontWritten_;
  for (const OutgoingMessage& message : messages_) {
    if (used == slices.size()) {
      break;
    }
    // iovec wants a mutable pointer; sendmsg only reads through it.
    slices[used].iov_base = const_cast<std::byte*>(message.bytes.data() + skip);
    slices[used].iov_len = message.size - skip;
    ++used;
    skip = 0;
  }
  return used;
}

void OutgoingQueue::consume(std::size_t count) {
  if (count > 0) {
    started_ = true;
  }
  // One write may end several messages. With 10 of 32 bytes already out and a 4-byte word next, a
  // count of 24 finishes the first with 22 and leaves frontWritten_ at 2.
  while (count > 0 && !messages_.empty()) {
    const OutgoingMessage& front = messages_.front();
    const std::size_t left = front.size - frontWritten_;
    if (count < left) {
      frontWritten_ += count;
      ++keptChanges_;
      return;
    }
    // An untouched motion record that leaves whole was never in kept(). One that had been started
    // was, as its remaining bytes, so finishing it counts.
    if (front.kind != OutgoingMessage::Kind::kMotion || frontWritten_ > 0) {
      ++keptChanges_;
    }
    count -= left;
    frontWritten_ = 0;
    messages_.pop_front();
  }
}

std::vector<OutgoingMessage> OutgoingQueue::kept() const {
  std::vector<OutgoingMessage> result;
  std::size_t skip = frontWritten_;
  for (const OutgoingMessage& message : messages_) {
    // Taken whatever the kind, motion included, because the client already holds the first part.
    // With 10 of 32 bytes written, the rest is a message of 22 bytes.
    if (skip > 0) {
      OutgoingMessage rest;
      rest.kind = OutgoingMessage::Kind::kReply;
      rest.size = static_cast<std::uint8_t>(message.size - skip);
      std::memcpy(rest.bytes.data(), message.bytes.data() + skip, rest.size);
      result.push_back(rest);
      skip = 0;
    } else if (message.kind != OutgoingMessage::Kind::kMotion) {
      result.push_back(message);
    }
  }
  return result;
}

}  // namespace spcball::spnav
