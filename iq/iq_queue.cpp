/*
 * Keeps a byte ring in a flat array: pushes write at the tail, pops and skips advance the head,
 * and both cursors wrap through stepForward. The count is stored separately because head and tail
 * coincide both when the ring is empty and when it is full. Bulk copies and searches split at the
 * array's end into at most two runs. iqQueueInit has to come first, since the other operations use
 * the cursors unchecked, and nothing here locks.
 */
#include "iq/iq_queue.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

static_assert(sizeof(iqQueue::data) == IQ_QUEUE_SIZE, "the ring is the whole of data");

// Subtracts the size at most once, so `steps` must lie between 0 and IQ_QUEUE_SIZE. From offset
// 8190, 5 steps give 8195, which wraps to 3.
std::uint8_t* stepForward(iqQueue* queue, std::uint8_t* cursor, std::int32_t steps) {
  std::ptrdiff_t offset = (cursor - queue->data) + steps;
  if (offset >= IQ_QUEUE_SIZE) {
    offset -= IQ_QUEUE_SIZE;
  }
  return queue->data + offset;
}

// Copies n queued bytes starting at `from` into `buffer`, in at most two runs: up to the end of
// the ring, then from its start.
void copyOut(const iqQueue* queue, const std::uint8_t* from, std::uint8_t* buffer, std::int32_t n) {
  const std::int32_t untilEnd = static_cast<std::int32_t>(queue->data + IQ_QUEUE_SIZE - from);
  const std::int32_t first = std::min(n, untilEnd);
  std::memcpy(buffer, from, static_cast<std::size_t>(first));
  if (first < n) {
    std::memcpy(buffer + first, queue->data, static_cast<std::size_t>(n - first));
  }
}

}  // namespace

extern "C" {

void iqQueueInit(iqQueue* queue) {
  std::memset(queue->data, 0, sizeof queue->data);
  queue->head = queue->data;
  queue->tail = queue->data;
  queue->count = 0;
}

int32_t iqQueuePush(iqQueue* queue, uint8_t byte) {
  if (queue == nullptr || queue->count >= IQ_QUEUE_SIZE) {
    return 0;
  }
  *queue->tail = byte;
  ++queue->count;
  queue->tail = stepForward(queue, queue->tail, 1);
  return 1;
}

int32_t iqQueuePushBytes(iqQueue* queue, const uint8_t* bytes, int32_t n) {
  if (queue == nullptr || n <= 0) {
    return 0;
  }
  // Capping at the free space keeps unread bytes from being overwritten; a full ring stores 0 and
  // both copies below do nothing.
  const std::int32_t stored = std::min(n, IQ_QUEUE_SIZE - queue->count);
  const auto untilEnd = static_cast<std::int32_t>(queue->data + IQ_QUEUE_SIZE - queue->tail);
  const std::int32_t first = std::min(stored, untilEnd);
  std::memcpy(queue->tail, bytes, static_cast<std::size_t>(first));
  // With the tail at offset 8190 and 5 bytes to store, 2 fill the end and the other 3 land here.
  std::memcpy(queue->data, bytes + first, static_cast<std::size_t>(stored - first));
  queue->count += stored;
  queue->tail = stepForward(queue, queue->tail, stored);
  return stored;
}

int32_t iqQueueLen(const iqQueue* queue) {
  return queue == nullptr ? 0 : queue->count;
}

int32_t iqQueuePeek(const iqQueue* queue, uint8_t* buffer, int32_t n) {
  if (queue == nullptr || n <= 0) {
    return 0;
  }
  const std::int32_t m = std::min(n, queue->count);
  copyOut(queue, queue->head, buffer, m);
  return m;
}

int32_t iqQueueFind(const iqQueue* queue, uint8_t byte, int32_t limit) {
  if (queue == nullptr || limit <= 0) {
    return 0;
  }
  const std::int32_t searched = std::min(limit, queue->count);
  const auto untilEnd = static_cast<std::int32_t>(queue->data + IQ_QUEUE_SIZE - queue->head);
  const std::int32_t first = std::min(searched, untilEnd);
  if (const void* found = std::memchr(queue->head, byte, static_cast<std::size_t>(first))) {
    return static_cast<std::int32_t>(static_cast<const std::uint8_t*>(found) - queue->head) + 1;
  }
  if (const void* found =
          std::memchr(queue->data, byte, static_cast<std::size_t>(searched - first))) {
    // The second run starts `first` bytes after the head: with the head at offset 8190, a match at
    // data[1] is 2 + 1 + 1 = 4.
    return first +
           static_cast<std::int32_t>(static_cast<const std::uint8_t*>(found) - queue->data) + 1;
  }
  return 0;
}

int32_t iqQueuePop(iqQueue* queue, uint8_t* buffer, int32_t n) {
  if (queue == nullptr || n <= 0 || queue->count < n) {
    return 0;
  }
  // The check above guarantees n queued bytes, so the copy never runs into stale data.
  copyOut(queue, queue->head, buffer, n);
  queue->count -= n;
  queue->head = stepForward(queue, queue->head, n);
  return n;
}

int32_t iqQueueSkip(iqQueue* queue, int32_t n) {
  if (queue == nullptr || n <= 0 || queue->count < n) {
    return 0;
  }
  queue->count -= n;
  queue->head = stepForward(queue, queue->head, n);
  return n;
}

}  // extern "C"
