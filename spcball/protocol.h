// The bytes that travel on the Spaceball's serial line.
#ifndef SPCBALL_PROTOCOL_H_
#define SPCBALL_PROTOCOL_H_

#include <array>
#include <cstdint>

namespace spcball::protocol {

// A raw CR ends every packet; inside a packet "^" opens a two-byte escape for one data byte.
inline constexpr std::uint8_t kCr = 0x0D;
inline constexpr std::uint8_t kLf = 0x0A;
inline constexpr std::uint8_t kXon = 0x11;
inline constexpr std::uint8_t kXoff = 0x13;
inline constexpr std::uint8_t kEscape = '^';

// The letter after "^" for each data byte that travels escaped: the byte plus 0x40. "^" itself
// is escaped as "^^".
inline constexpr std::uint8_t kEscapedLf = 'J';
inline constexpr std::uint8_t kEscapedCr = 'M';
inline constexpr std::uint8_t kEscapedXon = 'Q';
inline constexpr std::uint8_t kEscapedXoff = 'S';

// Packet types, the first byte of a packet.
inline constexpr std::uint8_t kMotionPacket = 'D';  // six 16-bit axis values
inline constexpr std::uint8_t kButtonPacket = '.';  // twelve button bits
inline constexpr std::uint8_t kKeyPacket = 'K';     // two button bits

// The longest raw packet, CR included.
inline constexpr int kMaxPacketLength = 1024;

// Host to device.
inline constexpr std::array<std::uint8_t, 8> kResetCommand{0x0D, '@', 'R', 'E',
                                                           'S',  'E', 'T', 0x0D};
inline constexpr std::array<std::uint8_t, 4> kSetupCommand1{0x0D, 'C', 'B', 0x0D};
inline constexpr std::array<std::uint8_t, 5> kSetupCommand2{0x0D, 'M', 'S', 'S', 0x0D};
inline constexpr std::array<std::uint8_t, 7> kSetupCommand3{0x0D, 'P', 0x01, 0x0B, 0x00, '(', 0x0D};
inline constexpr std::array<std::uint8_t, 5> kSetupCommand4{0x0D, 'F', 'T', 0x00, 0x0D};
inline constexpr std::array<std::uint8_t, 5> kSetupCommand5{0x0D, 'F', 'B', 0x00, 0x0D};
inline constexpr std::array<std::uint8_t, 5> kSetupCommand6{0x0D, 'F', 'R', 0x00, 0x0D};

// A device's reset reply passes when, after its first "@", the first "S" starts this word.
inline constexpr char kReplyWord[] = "Spaceball";

}  // namespace spcball::protocol

#endif  // SPCBALL_PROTOCOL_H_
