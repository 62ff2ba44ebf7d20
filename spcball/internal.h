// What the driver's stages share with each other. Nothing here is visible outside the driver
// module; the static library exposes it to the driver's own tests.
#ifndef SPCBALL_INTERNAL_H_
#define SPCBALL_INTERNAL_H_

#include <cstdint>

#include "spcball/protocol.h"
#include "spcball/spcball.h"

// Writes a debug message: only while the host's debug switch is on. A macro, so that the
// compiler checks every format against its arguments.
#define SPCBALL_DEBUG(...) \
  do {                     \
    if (ddxDebug != 0) {   \
      ErrorF(__VA_ARGS__); \
    }                      \
  } while (false)

// The device methods, installed in the device record by spcballConfig.
extern "C" {
int32_t spcballEnable(iqDevice* device);
int32_t spcballDisable(iqDevice* device);
int32_t spcballControl(iqDevice* device, int32_t apply, const iqControl* request);
int32_t spcballProcessRawEvents(iqDevice* device, void* hostContext, int32_t size,
                                const uint8_t* bytes);
}

namespace spcball {

// A packet buffer: one unescaped packet from position 0.
using PacketBuffer = std::uint8_t[protocol::kMaxPacketLength];

// The positions a decoder may read: a whole motion packet, CR included. Positions of a shorter
// packet's buffer up to here read 0.
inline constexpr int kDecodedSpan = 16;

// Resets the device, checks its reply and sends it the setup commands. 0: the device answered.
int spcballReset(iqDevice* device);

// The position of the first CR in `buffer` plus one; 0 when none stands before position 1023.
std::int32_t spcballPacketLength(const PacketBuffer& buffer);

// Decodes one unescaped packet against the device's last reported values. `length` counts the
// packet's bytes up to and including the CR that ended it on the line; `measuredLength` is its
// spcballPacketLength, which an escaped data byte 0x0D cuts short. `packet` holds kDecodedSpan
// bytes at least, zero behind a shorter packet's CR. Returns false when the packet is dropped.
bool spcballDecodePacket(const SpcballPrivate& state, const std::uint8_t* packet,
                         std::int32_t length, std::int32_t measuredLength, SpcballReading& reading);

// Filters a reading, records it as the last reported values and posts it to the host.
void spcballPostReading(iqDevice* device, SpcballPrivate& state, SpcballReading reading,
                        std::uint8_t packetType);

}  // namespace spcball

#endif  // SPCBALL_INTERNAL_H_
