/*
 * States what must hold of the driver's events, queue and stored state, and decides independently
 * which replies configuration should accept. The checks keep no state and return an empty text
 * when all is well, otherwise a description of the first rule broken, so a caller can chain them
 * and stop at the first nonempty answer.
 */
#include "fuzz/invariants.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace spcball::invariants {
namespace {

std::string describe(const SpcballEvent& event) {
  // Large enough for the extremes: six numbers of 11 characters, ten digits of buttons and 22
  // characters of fixed text make 98.
  char text[128];
  std::snprintf(text, sizeof text, "{%d, %d, %d, %d, %d, %d, buttons %u}", event.x, event.y,
                event.z, event.a, event.b, event.c, event.buttons);
  return text;
}

int nonzeroCount(std::int32_t first, std::int32_t second, std::int32_t third) {
  return (first != 0) + (second != 0) + (third != 0);
}

}  // namespace

std::string checkEvent(const SpcballEvent& event, std::uint32_t filters) {
  if (event.type != SPCBALL_EVENT_TYPE || event.length != SPCBALL_EVENT_LENGTH) {
    return "event of type " + std::to_string(event.type) + " and length " +
           std::to_string(event.length);
  }
  if (std::any_of(std::begin(event.reserved), std::end(event.reserved),
                  [](std::uint8_t byte) { return byte != 0; })) {
    return "event with nonzero reserved bytes " + describe(event);
  }
  for (std::int32_t translation : {event.x, event.y, event.z}) {
    if (std::abs(translation) > 10000) {
      return "translation outside +-10000 in " + describe(event);
    }
  }
  for (std::int32_t rotation : {event.a, event.b, event.c}) {
    if (std::abs(rotation) > 5000) {
      return "rotation outside +-5000 in " + describe(event);
    }
  }
  if ((filters & SPCBALL_TRANS_ENABLE) == 0 && nonzeroCount(event.x, event.y, event.z) != 0) {
    return "translation reported while disabled: " + describe(event);
  }
  if ((filters & SPCBALL_ROT_ENABLE) == 0 && nonzeroCount(event.a, event.b, event.c) != 0) {
    return "rotation reported while disabled: " + describe(event);
  }
  // The groups are counted apart: x = 5 with a = 7 passes, x = 5 with y = 3 does not.
  if ((filters & SPCBALL_DOMINANT_AXIS_ONLY) != 0 &&
      (nonzeroCount(event.x, event.y, event.z) > 1 ||
       nonzeroCount(event.a, event.b, event.c) > 1)) {
    return "more than one axis of a group with the dominant axis only: " + describe(event);
  }
  // Twelve buttons fill bits 0 to 11, so 4095 is the highest valid set.
  if (event.buttons >= 4096) {
    return "buttons beyond the twelfth in " + describe(event);
  }
  return {};
}

std::string checkQueueAfterCall(const iqQueue& queue, bool hadBytes) {
  // The count and both pointers are bounded first, because the arithmetic and indexing below rely
  // on them.
  if (queue.count < 0 || queue.count > IQ_QUEUE_SIZE) {
    return "queue count " + std::to_string(queue.count);
  }
  const std::ptrdiff_t head = queue.head - queue.data;
  const std::ptrdiff_t tail = queue.tail - queue.data;
  if (head < 0 || head >= IQ_QUEUE_SIZE || tail < 0 || tail >= IQ_QUEUE_SIZE) {
    return "queue pointer outside the ring";
  }
  // With head two places before the end of the ring and a count of 5, tail must be at 3. A full
  // ring has head equal to tail, like an empty one, and the count tells them apart.
  if ((head + queue.count) % IQ_QUEUE_SIZE != tail) {
    return "queue tail not count steps past head";
  }
  if (!hadBytes) {
    return {};
  }
  // Walks the pending bytes from the oldest, wrapping at the ring's end; a CR among them ends a
  // packet that should have been taken out.
  for (std::int32_t i = 0; i < queue.count; ++i) {
    if (queue.data[(head + i) % IQ_QUEUE_SIZE] == 0x0D) {
      return "a complete packet left in the queue (CR at " + std::to_string(i) + " of " +
             std::to_string(queue.count) + ")";
    }
  }
  if (queue.count >= 1024) {
    return "an overlong run of " + std::to_string(queue.count) + " bytes left in the queue";
  }
  return {};
}

std::string checkStateMatchesEvent(const SpcballPrivate& state, const SpcballEvent& event) {
  if (state.x != event.x || state.y != event.y || state.z != event.z || state.a != event.a ||
      state.b != event.b || state.c != event.c || state.buttons != event.buttons) {
    return "last reported values differ from the event " + describe(event);
  }
  return {};
}

// Looks for the first 'S' after the first '@' and needs "Spaceball" to start right there: "@1
// Spaceball" plus a final byte passes, "@S Spaceball" plus one fails at the earlier 'S'.
bool replyIsFromSpaceball(std::string_view reply) {
  if (reply.empty()) {
    return false;
  }
  // The last byte is never examined, so a reply ending exactly in "Spaceball" loses its last
  // letter and is refused.
  std::string_view text = reply.substr(0, reply.size() - 1);
  // Text after a NUL does not count; without one, find() gives npos and the whole text stays.
  text = text.substr(0, text.find('\0'));
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) {
    return false;
  }
  const std::size_t s = text.find('S', at);
  return s != std::string_view::npos && text.substr(s).starts_with("Spaceball");
}

}  // namespace spcball::invariants
