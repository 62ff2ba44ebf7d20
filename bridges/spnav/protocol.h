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
// bytes included (string_pieces.h makes and reads them). The client sends its strings (kSetName,
// kSetSerialDevice) without the tag and without waiting for a reply, so these two are never
// answered: a reply would reach the client as a bogus event or as the reply to its next request.
#ifndef BRIDGES_SPNAV_PROTOCOL_H_
#define BRIDGES_SPNAV_PROTOCOL_H_

#include <array>
#include <bit>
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

// The requests of `spcball tune`, which changes the server's shaping while it runs; libspnav
// neither sends nor knows them. They are version 1 requests, tagged like the rest, with codes
// from 0xe000 to 0xe0ff: libspnav's own codes lie in the groups 0x1000 (the client), 0x2000 (the
// device) and 0x3000 (the configuration, up to 0x3fff), and its protocol change, which is never
// a request record, in 0x5500-0x55ff. A library speaks only the codes it was built with, so no
// application sends one of these by accident; the group lies well above libspnav's, where its
// next groups (0x4000 on) would not reach for a long time.
//
// A tuning client first watches a profile: kTuneWatch, with the profile's name as a string in
// the chunks of kSetName (tagged, and answered once the last chunk came; the empty name is the
// [serve] shaping). From then on it is shaped as that profile's clients are, and every motion
// record it gets comes right after a kDeviceMotionEvent record with the device's own values.
// Changes are staged with kTuneSetGlobal and kTuneSetAxis and put in force together by
// kTuneApply; kTuneApply and kTuneReload answer kNotPermitted to a client that is neither root
// nor the server's own user.
enum TuneCode : std::uint32_t {
  // Reply: data[0] 1 when the profile exists (else changes create it), data[1] 1 when this
  // client may change settings.
  kTuneWatch = 0xe000,
  // Reply: data[0] the global sensitivity (float bits), data[1] the full scale, data[2] the
  // frame (0 the device's, 1 the applications'), data[3] the server's switches that buttons
  // turn, for every client (kSwitchTranslationsOff and its like).
  kTuneGetGlobal = 0xe001,
  // data[0] the device axis; reply: data[0] the axis, data[1] its sensitivity (float bits),
  // data[2] its dead zone, data[3] 1 when inverted, data[4] its output axis or -1.
  kTuneGetAxis = 0xe002,
  kTuneSetGlobal = 0xe003,  // data as kTuneGetGlobal's reply
  kTuneSetAxis = 0xe004,    // data as kTuneGetAxis's reply
  kTuneApply = 0xe005,      // failure when the staged shaping is invalid
  // Read the configuration file again, as on SIGHUP, after the client saved it.
  kTuneReload = 0xe006,
  // Reply: a string, the configuration file a reload reads (empty: none is known).
  kTuneConfigFile = 0xe007,
  // The desktop part of a graphical session (`spcball desktop`), which turns buttons mapped to
  // key chords into keys. Reply: data[0] 1 when this client is now the server's one button
  // client; 0, with kNotPermitted, when its user may not take the keys of the seat. A second
  // attach from the same user replaces the first client, whose held chords are released first.
  // An attached client gets no motion or button records, only kChordPress and kChordRelease.
  kDesktopAttach = 0xe010,
  // The application with the keyboard focus, as a string in the chunks of kSetName (tagged, and
  // answered once the last chunk came): "PROGRAM\nCLASS", the focused window's program name and
  // its WM_CLASS class, either of them possibly empty; the empty string means the focus is not
  // known. Reply: data[0] 1 when a profile matched and its buttons apply, 0 when those of
  // [serve.buttons] do.
  kDesktopFocus = 0xe011,
};
inline constexpr std::uint32_t kFirstTuneCode = 0xe000;
inline constexpr std::uint32_t kLastTuneCode = 0xe0ff;
inline constexpr std::int32_t kNotPermitted = -2;
// Word 0 of the record that carries the device's own axis values to a tuning client, in words
// 1-6 as in a motion record.
inline constexpr std::int32_t kDeviceMotionEvent = 0xe100;
// Word 0 of the record that tells a tuning client of every press and release, whatever the
// button map does with it: word 1 the button (0-11), word 2 1 for a press and 0 for a release.
inline constexpr std::int32_t kDeviceButtonEvent = 0xe101;
// The bits of kTuneGetGlobal's data[3].
enum SwitchBit : std::int32_t {
  kSwitchTranslationsOff = 0x1,
  kSwitchRotationsOff = 0x2,
  kSwitchDominantAxis = 0x4,
};

// Word 0 of the records the attached desktop client gets for a button mapped to a key chord:
// word 1 the button (0-11, as in a press record), word 2 the number of keys n (1 to
// kMaxChordKeys), words 3 to 3+n-1 the X11 keysyms, modifiers first, in the order the user wrote
// them. The keys are pressed in that order and released in the reverse one, so that modifiers
// go down first and up last. A release carries the keys of its press, wherever the focus went
// meanwhile, and the server sends one for every chord still held when the device is lost, the
// server stops or the desktop client is replaced.
inline constexpr std::int32_t kChordPress = 0xe110;
inline constexpr std::int32_t kChordRelease = 0xe111;
inline constexpr std::size_t kChordButtonWord = 1;
inline constexpr std::size_t kChordSizeWord = 2;
inline constexpr std::size_t kChordFirstKeyWord = 3;
inline constexpr std::size_t kMaxChordKeys = 5;
static_assert(kChordFirstKeyWord + kMaxChordKeys == std::tuple_size_v<Record>);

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

// A float as requests and replies carry it: its bits in a 32-bit word.
inline std::int32_t bitsOf(float value) {
  return std::bit_cast<std::int32_t>(value);
}
inline float floatOf(std::int32_t bits) {
  return std::bit_cast<float>(bits);
}

}  // namespace spcball::spnav::wire

#endif  // BRIDGES_SPNAV_PROTOCOL_H_
