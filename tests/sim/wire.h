// What a host makes of the simulator's bytes, written independently of the simulator so that the
// tests check it against the device's protocol rather than against itself.
#ifndef TESTS_SIM_WIRE_H_
#define TESTS_SIM_WIRE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace spcball::sim::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// One raw packet, CR included, with its escapes resolved and raw XON and XOFF dropped.
inline Bytes unescape(const Bytes& raw) {
  Bytes plain;
  bool escaped = false;
  for (std::uint8_t byte : raw) {
    if (escaped) {
      plain.push_back(byte == '^' ? byte : static_cast<std::uint8_t>(byte - 0x40));
      escaped = false;
    } else if (byte == '^') {
      escaped = true;
    } else if (byte != 0x11 && byte != 0x13) {
      plain.push_back(byte);
    }
  }
  return plain;
}

// The button set a host takes from an unescaped "." packet.
inline unsigned buttonsOf(const Bytes& plain) {
  return ((plain[1] & 0x1Fu) << 7) | ((plain[2] & 0x80u) >> 1) | (plain[2] & 0x3Fu);
}

// The host's reply test: the last byte delivered is overwritten, the rest read as a text up to
// its first zero byte, and the first "S" after the first "@" must start "Spaceball".
inline bool passesReplyTest(Bytes reply) {
  if (reply.empty()) {
    return false;
  }
  reply.back() = 0;
  const std::string text(reinterpret_cast<const char*>(reply.data()));
  const std::size_t at = text.find('@');
  if (at == std::string::npos) {
    return false;
  }
  const std::size_t s = text.find('S', at);
  return s != std::string::npos && text.compare(s, 9, "Spaceball") == 0;
}

// Whether `reply` holds the device's whole answer to a reset: the second of its two lines ("@1 ..."
// and "@2 ...") has ended in a CR.
inline bool holdsWholeBanner(const Bytes& reply) {
  const std::string text(reply.begin(), reply.end());
  const std::size_t second = text.find("\r@2");
  return second != std::string::npos && text.find('\r', second + 1) != std::string::npos;
}

}  // namespace spcball::sim::testing

#endif  // TESTS_SIM_WIRE_H_
