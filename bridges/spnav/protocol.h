// The wire format that libspnav clients speak over their AF_UNIX stream socket, as the client
// library sends and reads it.
//
// Server to client, every event is one record of eight native-endian 32-bit words (32 bytes):
// word 0 the event kind, then the kind's data. Motion: words 1-6 the axes x, y, z, rx, ry, rz and
// word 7 the milliseconds since the previous motion event. Press and release: word 1 the button
// number.
//
// Client to server, right after connecting, a client that knows protocol 1 sends one 32-bit word,
// kRequestTag | kChangeProtocol | its highest version, and waits 300 ms for a word of the same
// form naming the version the server chose. A client that gets no answer, or that predates the
// protocol, speaks version 0: all it ever sends are 32-bit float sensitivities.
//
// In version 1 every request and every reply is a 32-byte Request: `type` is the request code
// with kRequestTag (echoed unchanged in the reply), `data` its arguments; in a reply data[6] is
// the status, negative for failure, which is all the client looks at. The client waits 400 ms for
// a reply, after discarding whatever was waiting on its socket, and takes the next 32 bytes that
// arrive as the reply.
//
// Strings travel in chunks of 24 bytes in data[0-5]: data[6] of the first chunk holds the whole
// length, that of each further chunk kStringContinued | the length still to come, this chunk's
// bytes included. The client sends its strings (kSetName, kSetSerialDevice) without the tag and
// without waiting for a reply, so these two are never answered: a reply would reach the client as
// a bogus event or as the reply to its next request.
#ifndef BRIDGES_SPNAV_PROTOCOL_H_
#define BRIDGES_SPNAV_PROTOCOL_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace spcball::spnav::wire {

inline constexpr std::size_t kRecordSize = 32;
inline constexpr std::size_t kWordSize = 4;
using Record = std::array<std::int32_t, 8>;
static_assert(sizeof(Record) == kRecordSize);

// Word 0 of an event record.
enum EventKind : std::int32_t {
  kMotionEvent = 0,
  kPressEvent = 1,
  kReleaseEvent = 2,
};

inline constexpr std::uint32_t kRequestTag = 0x7faa0000;
inline constexpr std::uint32_t kTagMask = 0xffff0000;
inline constexpr std::uint32_t kChangeProtocol = 0x5500;
inline constexpr std::uint32_t kVersionMask = 0xff;
inline constexpr int kHighestVersion = 1;

inline constexpr std::size_t kStatusWord = 6;
inline constexpr std::int32_t kSuccess = 0;
inline constexpr std::int32_t kFailure = -1;

inline constexpr std::size_t kStringChunk = 24;
inline constexpr std::int32_t kStringContinued = 0x10000;
inline constexpr std::int32_t kStringLengthMask = 0xffff;

// Request codes, without the tag.
enum RequestCode : std::uint32_t {
  // The client's own settings.
  kSetName = 0x1000,
  kSetSensitivity = 0x1001,
  kGetSensitivity = 0x1002,
  kSetEventMask = 0x1003,
  kGetEventMask = 0x1004,
  // The device.
  kDeviceName = 0x2000,
  kDevicePath = 0x2001,
  kDeviceAxes = 0x2002,
  kDeviceButtons = 0x2003,
  kDeviceUsbId = 0x2004,
  kDeviceType = 0x2005,
  // The server's configuration (the codes in between set it).
  kGetGlobalSensitivity = 0x3001,
  kGetAxisSensitivity = 0x3003,
  kGetDeadZone = 0x3005,
  kGetInvert = 0x3007,
  kGetAxisMap = 0x3009,
  kSetSerialDevice = 0x3016,
};

// The event mask bits of kSetEventMask.
enum EventMaskBit : std::uint32_t {
  kMaskMotion = 0x01,
  kMaskButton = 0x02,
  kMaskDevice = 0x04,
  kMaskAll = 0xffff,
};
inline constexpr std::uint32_t kDefaultEventMask = kMaskMotion | kMaskButton | kMaskDevice;

// Device types of kDeviceType for the serial Spaceballs.
enum DeviceType : std::int32_t {
  kUnknownDevice = 0,
  kSpaceball2003 = 0x100,
  kSpaceball3003 = 0x101,
  kSpaceball4000 = 0x102,
};

struct Request {
  std::uint32_t type = 0;
  std::array<std::int32_t, 7> data{};
};
static_assert(sizeof(Request) == kRecordSize);

}  // namespace spcball::spnav::wire

#endif  // BRIDGES_SPNAV_PROTOCOL_H_
