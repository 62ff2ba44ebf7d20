/* The Spaceball driver: a six-axis serial hand controller with translations x, y, z, rotations
 * a, b, c and up to twelve buttons.
 *
 * A host calls spcballConfig once per device record; from then on it drives the device through
 * the methods that spcballConfig installs in the record. This header compiles as C11 and C++. */
#ifndef SPCBALL_SPCBALL_H_
#define SPCBALL_SPCBALL_H_

#include <stdint.h>

#include "iq/iq.h"
#include "spcball/event.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of SpcballPrivate.filters, one per option. */
#define SPCBALL_DOMINANT_AXIS_ONLY 1u /* DominantAxisOnly: only the largest axis of a group */
#define SPCBALL_TRANS_ENABLE 2u       /* TransEnable: report x, y, z */
#define SPCBALL_ROT_ENABLE 4u         /* RotEnable: report a, b, c */

/* The driver's state for one device, reached through iqDevice.priv. */
typedef struct SpcballPrivate {
  uint32_t filters;
  /* The last reported values: exactly what the last posted event carried. */
  int32_t x, y, z, a, b, c;
  uint32_t buttons;
  /* Bytes dropped so far of a run that outgrew a packet without a CR and whose CR has not come
   * yet: the bytes up to that CR belong to the broken run, also when they arrive in later calls.
   * 0 while packets are framed as usual. */
  uint32_t brokenRunLength;
} SpcballPrivate;

/* One decoded packet. */
typedef struct SpcballReading {
  int32_t x, y, z, a, b, c;
  uint32_t buttons; /* bits 0-11 */
} SpcballReading;

/* Opens the port, installs the driver's methods in `device`, checks that a Spaceball answers a
 * reset, closes the port again, reads the options and allocates the device's state. Returns 0
 * on success (the port is then closed until Enable), 1 on failure. */
int32_t spcballConfig(iqDevice* device, iqEventCallback postEvent);

#ifdef __cplusplus
}
#endif

#endif /* SPCBALL_SPCBALL_H_ */
