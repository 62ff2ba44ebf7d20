/* The event record the driver hands to the host's callback, one per packet. Hosts and the
 * programs that forward events need only this header, not the driver's. Compiles as C11 and
 * C++. */
#ifndef SPCBALL_EVENT_H_
#define SPCBALL_EVENT_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SPCBALL_EVENT_TYPE 5
#define SPCBALL_EVENT_LENGTH 52

/* The record handed to the host's event callback. */
typedef struct SpcballEvent {
  uint16_t type;   /* SPCBALL_EVENT_TYPE */
  uint16_t length; /* SPCBALL_EVENT_LENGTH */
  int32_t x, y, z, a, b, c;
  uint32_t buttons;
  uint8_t reserved[20]; /* always zero */
} SpcballEvent;

#ifdef __cplusplus
#define SPCBALL_STATIC_ASSERT static_assert
#else
#define SPCBALL_STATIC_ASSERT _Static_assert
#endif
SPCBALL_STATIC_ASSERT(sizeof(SpcballEvent) == SPCBALL_EVENT_LENGTH, "event record is 52 bytes");
SPCBALL_STATIC_ASSERT(offsetof(SpcballEvent, length) == 2, "length follows type");
SPCBALL_STATIC_ASSERT(offsetof(SpcballEvent, x) == 4, "axes start at byte 4");
SPCBALL_STATIC_ASSERT(offsetof(SpcballEvent, c) == 24, "axes are packed");
SPCBALL_STATIC_ASSERT(offsetof(SpcballEvent, buttons) == 28, "buttons follow the axes");
SPCBALL_STATIC_ASSERT(offsetof(SpcballEvent, reserved) == 32, "20 zero bytes close the record");
#undef SPCBALL_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* SPCBALL_EVENT_H_ */
