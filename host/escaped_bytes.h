// Bytes shown to a person as printable ASCII, whatever they hold: a device's reply, a command the
// simulated device received, a value read from a configuration file. One escaping for all of
// them, so that a stray byte reads the same wherever it is shown and cannot garble a terminal.
#ifndef HOST_ESCAPED_BYTES_H_
#define HOST_ESCAPED_BYTES_H_

#include <cstdint>
#include <span>
#include <string>

namespace spcball::host {

// What is escaped beyond the backslash and the bytes outside printable ASCII.
struct Escaping {
  bool lineEndsAsHex = false;  // CR and LF as \x0d and \x0a rather than \r and \n
  bool quotes = false;         // a double quote as \", for text shown between quotes
  // Bytes from 0x80 up as they are, for UTF-8 text; but not the C1 controls U+0080 to U+009F
  // (0xC2 0x80 to 0xC2 0x9F), which a terminal acts on as it does on ESC.
  bool keepBytesAboveAscii = false;
};

// Whether `bytes` from `at` on begin with the UTF-8 form of a C1 control.
inline bool startsC1Control(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] == 0xC2 && at + 1 < bytes.size() && bytes[at + 1] >= 0x80 &&
         bytes[at + 1] <= 0x9F;
}

// `bytes` with a backslash as \\, CR as \r, LF as \n and every other byte outside the printable
// range as \xHH, or as `how` asks instead.
inline std::string escapedBytes(std::span<const std::uint8_t> bytes, Escaping how = {}) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const std::uint8_t byte = bytes[at];
    const auto c = static_cast<char>(byte);
    const bool c1Control = startsC1Control(bytes, at) || (at > 0 && startsC1Control(bytes, at - 1));
    if (c == '\\' || (how.quotes && c == '"')) {
      text += '\\';
      text += c;
    } else if (!how.lineEndsAsHex && c == '\r') {
      text += "\\r";
    } else if (!how.lineEndsAsHex && c == '\n') {
      text += "\\n";
    } else if ((byte >= 0x20 && byte < 0x7F) ||
               (how.keepBytesAboveAscii && byte >= 0x80 && !c1Control)) {
      text += c;
    } else {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xF];
    }
  }
  return text;
}

}  // namespace spcball::host

#endif  // HOST_ESCAPED_BYTES_H_
