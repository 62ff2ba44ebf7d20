/* The host framework interface: the records a host shares with an input driver, the services
 * the host provides and the byte queue that holds a device's unread serial input.
 *
 * This header compiles as C11 and as C++. Every function has C linkage. The host services
 * (iqDelay, iqGetConfig, ErrorF, ddxDebug) are defined by the host that loads a driver, never by
 * a driver or by the queue library. */
#ifndef IQ_IQ_H_
#define IQ_IQ_H_

#include <stdint.h>

#include "iq/iq_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct iqPort iqPort;
typedef struct iqDevice iqDevice;

/* Port operations. Results are 0 for success; of them a driver looks only at PortOpen's. */
typedef int32_t (*iqPortOpenFn)(iqPort* port);
typedef int32_t (*iqPortCloseFn)(iqPort* port);
/* `code` selects the request; see the IQ_PORT_* codes below. */
typedef int32_t (*iqPortControlFn)(iqPort* port, int32_t code, void* argument);
typedef int32_t (*iqPortReservedFn)(iqPort* port);
/* `length` in: capacity of `buffer`; out: bytes delivered. Never waits for more to arrive. */
typedef int32_t (*iqPortReadFn)(iqPort* port, int32_t* length, void* buffer);
/* `length` in: bytes to send; out: bytes sent. */
typedef int32_t (*iqPortWriteFn)(iqPort* port, int32_t* length, const void* bytes);

typedef struct iqPortOps {
  iqPortOpenFn PortOpen;
  iqPortCloseFn PortClose;
  iqPortControlFn PortControl;
  iqPortReservedFn reserved1;
  iqPortReservedFn reserved2;
  iqPortReadFn PortRead;
  iqPortWriteFn PortWrite;
} iqPortOps;

/* Port control codes. */
enum {
  /* The argument is a line-settings text such as "8N1,9600" to apply to the line. */
  IQ_PORT_APPLY_SETTINGS = 0,
  /* Issued, with a null argument, just before the port is closed. */
  IQ_PORT_BEFORE_CLOSE = 2,
  /* Issued, with a null argument, before and after a device's reset handshake. */
  IQ_PORT_HANDSHAKE = 6
};

/* The host's record of one serial port. */
struct iqPort {
  int32_t fd;           /* -1 while the port is closed */
  const char* name;     /* path of the device; null when the port cannot be opened */
  const char* settings; /* line-settings text, "8N1,<rate>" */
  const iqPortOps* ops; /* the port operations */
  void* hostData;       /* the host's own, never touched by a driver */
};

/* A control request handed to a device's Control method. */
typedef struct iqControl {
  uint16_t code;
  int32_t value;
} iqControl;

enum {
  IQ_DEVICE_RESOLUTION = 0, /* accepted and ignored by devices without a resolution */
  IQ_DEVICE_RATE = 1        /* `value` is the line rate in bits per second */
};

/* The event callback. `event` starts with a 16-bit type and a 16-bit length in bytes; the
 * record is valid only for the duration of the call. The result is ignored. */
typedef int32_t (*iqEventCallback)(iqDevice* device, const void* event);

/* Device methods. Each returns 0 for success and 1 for failure; RawEvents always returns 0. */
typedef int32_t (*iqConfigMethod)(iqDevice* device, iqEventCallback postEvent);
typedef int32_t (*iqEnableMethod)(iqDevice* device);
typedef int32_t (*iqDisableMethod)(iqDevice* device);
typedef int32_t (*iqControlMethod)(iqDevice* device, int32_t apply, const iqControl* request);
/* `hostContext` is the host's and is ignored by drivers. */
typedef int32_t (*iqRawEventsMethod)(iqDevice* device, void* hostContext, int32_t size,
                                     const uint8_t* bytes);

/* The host's record of one input device. The host sets `name`, `port` and `pQueue`; the driver
 * sets `configured`, `priv` and the method slots. */
struct iqDevice {
  const char* name; /* the host's name for the device, used for option lookups */
  int32_t configured;
  iqPort* port;
  iqQueue* pQueue;
  void* priv; /* the driver's per-device state; the host releases it with free() */
  iqConfigMethod Config;
  iqEnableMethod Enable;
  iqDisableMethod Disable;
  iqControlMethod Control;
  iqRawEventsMethod RawEvents;
  iqEventCallback PostEvent;
  void* hostData; /* the host's own, never touched by a driver */
};

/* How iqGetConfig reads an option: IQ_CONFIG_BOOLEAN answers 1 for on and 0 for off. */
enum { IQ_CONFIG_BOOLEAN = 2 };

#if defined(__GNUC__) || defined(__clang__)
#define IQ_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#else
#define IQ_PRINTF_FORMAT(format_index, first_arg)
#endif

/* Host services. */

/* Blocks the caller for `microseconds`. */
void iqDelay(uint32_t microseconds);
/* Looks up option `key` of `device`, read as `kind`; answers `fallback` when it is not set. */
int32_t iqGetConfig(iqDevice* device, const char* key, int32_t kind, int32_t fallback);
/* Writes formatted text to the host's log unchanged; adds no line end. */
void ErrorF(const char* format, ...) IQ_PRINTF_FORMAT(1, 2);
/* Nonzero enables drivers' debug messages. */
extern int32_t ddxDebug;

#ifdef __cplusplus
}
#endif

#endif /* IQ_IQ_H_ */
