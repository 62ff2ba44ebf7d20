// Bringing the device up: the driver's entry point and the Enable, Disable and Control methods.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "spcball/internal.h"

namespace {

using spcball::spcballReset;

// Pauses, in microseconds. The device needs time after the port opens before it listens, and
// time around a change of line rate before it is reset.
constexpr std::uint32_t kAfterOpenPause = 1'500'000;
constexpr std::uint32_t kRateChangePause = 250'000;

// Configuration checks the device at this rate; Enable uses the rate of the port's settings.
constexpr std::int32_t kProbeRate = 9600;
constexpr std::int32_t kFallbackRate = 1200;
constexpr std::int32_t kSupportedRates[] = {2400, 4800, 9600, 19200};

// The line format at the head of every settings text, as "8N1," in "8N1,9600".
constexpr std::size_t kLineFormatLength = 4;

struct OptionBit {
  const char* key;
  std::uint32_t bit;
};
constexpr OptionBit kOptionBits[] = {
    {"DominantAxisOnly", SPCBALL_DOMINANT_AXIS_ONLY},
    {"TransEnable", SPCBALL_TRANS_ENABLE},
    {"RotEnable", SPCBALL_ROT_ENABLE},
};

const iqPortOps& portOps(const iqDevice* device) {
  return *device->port->ops;
}

bool portIsOpen(const iqDevice* device) {
  return device->port->fd != -1;
}

// Opens the port; false when it has no name or the port layer refuses.
bool openPort(iqDevice* device) {
  iqPort* port = device->port;
  return port->name != nullptr && portOps(device).PortOpen(port) == 0;
}

void closePort(iqDevice* device) {
  portOps(device).PortClose(device->port);
}

// The rate the settings text names after its line format, or the fallback rate when it names
// none that the device supports.
std::int32_t rateFromSettings(const char* settings) {
  if (settings == nullptr || std::strlen(settings) <= kLineFormatLength) {
    return kFallbackRate;
  }
  const long rate = std::strtol(settings + kLineFormatLength, nullptr, 10);
  for (std::int32_t supported : kSupportedRates) {
    if (rate == supported) {
      return supported;
    }
  }
  return kFallbackRate;
}

// Asks for a new line rate through the device's own Control slot.
int requestRate(iqDevice* device, std::int32_t rate) {
  const iqControl request{IQ_DEVICE_RATE, rate};
  return device->Control(device, 1, &request);
}

std::uint32_t readOptions(iqDevice* device) {
  std::uint32_t filters = 0;
  for (const OptionBit& option : kOptionBits) {
    if (iqGetConfig(device, option.key, IQ_CONFIG_BOOLEAN, 0) != 0) {
      filters |= option.bit;
    }
  }
  return filters;
}

}  // namespace

extern "C" {

int32_t spcballConfig(iqDevice* device, iqEventCallback postEvent) {
  SPCBALL_DEBUG("SPCBALL: CONFIG called\n");
  if (portIsOpen(device)) {
    closePort(device);
  }
  if (!openPort(device)) {
    ErrorF("SPCBALL: Failed to Open Spaceball device \n");
    return 1;
  }
  iqDelay(kAfterOpenPause);

  device->configured = 1;
  device->Config = spcballConfig;
  device->Enable = spcballEnable;
  device->Disable = spcballDisable;
  device->Control = spcballControl;
  device->RawEvents = spcballProcessRawEvents;
  device->PostEvent = postEvent;
  device->priv = nullptr;

  // The state is assembled here and allocated only once everything else has succeeded, so that
  // every failure leaves `priv` null.
  SpcballPrivate state{};
  iqQueueInit(device->pQueue);

  iqDelay(kRateChangePause);
  if (requestRate(device, kProbeRate) != 0) {
    SPCBALL_DEBUG("SPCBALL: Couldn't set Device rate.\n");
    return 1;
  }
  iqDelay(kRateChangePause);

  if (spcballReset(device) != 0) {
    closePort(device);
    return 1;
  }
  closePort(device);

  state.filters = readOptions(device);
  SPCBALL_DEBUG("SPCBALL: filters: 0x%08x\n", state.filters);

  auto* allocated = static_cast<SpcballPrivate*>(std::malloc(sizeof(SpcballPrivate)));
  device->priv = allocated;
  if (allocated == nullptr) {
    ErrorF("SPCBALL: spcballConfig: Memory allocation failed\n");
    return 1;
  }
  *allocated = state;
  return 0;
}

int32_t spcballEnable(iqDevice* device) {
  if (!portIsOpen(device) && !openPort(device)) {
    ErrorF("SPCBALL: Failed to Enable Spaceball device. \n");
    return 1;
  }
  iqDelay(kAfterOpenPause);
  if (requestRate(device, rateFromSettings(device->port->settings)) != 0) {
    return 1;
  }
  return spcballReset(device) != 0 ? 1 : 0;
}

int32_t spcballDisable(iqDevice* device) {
  portOps(device).PortControl(device->port, IQ_PORT_BEFORE_CLOSE, nullptr);
  closePort(device);
  return 0;
}

int32_t spcballControl(iqDevice* device, int32_t apply, const iqControl* request) {
  if (!portIsOpen(device)) {
    ErrorF("SPCBALL: Control access on Disabled Device \n");
    return 1;
  }
  switch (request->code) {
    case IQ_DEVICE_RESOLUTION:
      SPCBALL_DEBUG("SPCBALL: IQ_DEVICE_RESOLUTION unsupported\n");
      return 0;
    case IQ_DEVICE_RATE:
      if (apply != 0) {
        char settings[sizeof "8N1,-2147483648"];
        std::snprintf(settings, sizeof settings, "8N1,%d", static_cast<int>(request->value));
        portOps(device).PortControl(device->port, IQ_PORT_APPLY_SETTINGS, settings);
      }
      return 0;
    default:
      SPCBALL_DEBUG("SPCBALL: unhandled Control() %d\n", static_cast<int>(request->code));
      return 1;
  }
}

}  // extern "C"
