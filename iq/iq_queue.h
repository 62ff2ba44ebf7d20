/* The byte queue: a fixed ring in which a device's unread serial input waits until whole
 * packets can be cut out of it. The host allocates one per device; drivers fill and drain it.
 *
 * Every operation but iqQueueInit treats a null queue as an empty queue that stays empty. */
#ifndef IQ_IQ_QUEUE_H_
#define IQ_IQ_QUEUE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IQ_QUEUE_SIZE 8192

typedef struct iqQueue {
  uint8_t* head; /* the oldest queued byte */
  uint8_t* tail; /* where the next pushed byte goes */
  int32_t count; /* bytes held, 0 to IQ_QUEUE_SIZE */
  uint8_t data[IQ_QUEUE_SIZE];
} iqQueue;

/* Zeroes the ring and empties the queue. */
void iqQueueInit(iqQueue* queue);
/* Appends one byte. Returns 1 when it was stored, 0 when the queue is full or missing. */
int32_t iqQueuePush(iqQueue* queue, uint8_t byte);
/* Appends up to n bytes in order, stopping at the first that finds the queue full. Returns how
 * many were stored; 0 for a missing queue or n <= 0. */
int32_t iqQueuePushBytes(iqQueue* queue, const uint8_t* bytes, int32_t n);
/* Bytes held; 0 for a missing queue. */
int32_t iqQueueLen(const iqQueue* queue);
/* Copies the oldest min(n, count) bytes into `buffer` without removing them; returns how many. */
int32_t iqQueuePeek(const iqQueue* queue, uint8_t* buffer, int32_t n);
/* Looks for `byte` among the oldest `limit` queued bytes (all of them when fewer are held) without
 * copying them. Returns its position counted from the oldest byte, plus one; 0 when it is not
 * there. */
int32_t iqQueueFind(const iqQueue* queue, uint8_t byte, int32_t limit);
/* All or nothing: when at least n bytes are held, removes the n oldest into `buffer` and
 * returns n; otherwise removes nothing and returns 0. */
int32_t iqQueuePop(iqQueue* queue, uint8_t* buffer, int32_t n);
/* iqQueuePop without the copy: when at least n bytes are held, removes the n oldest and returns
 * n; otherwise removes nothing and returns 0. The removed bytes stay in the ring, where the head
 * pointed, until pushes overwrite them. */
int32_t iqQueueSkip(iqQueue* queue, int32_t n);

#ifdef __cplusplus
}
#endif

#endif /* IQ_IQ_QUEUE_H_ */
