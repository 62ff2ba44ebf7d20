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
  bool lineEndsAsHex = false;        // CR and LF as \x0d and \x0a rather than \r and \n
  bool quotes = false;               // a double quote as \", for text shown between quotes
  bool keepBytesAboveAscii = false;  // bytes from 0x80 up as they are, for UTF-8 text
};

// `bytes` with a backslash as \\, CR as \r, LF as \n and every other byte outside the printable
// range as \xHH, or as `how` asks instead.
inline std::string escapedBytes(std::span<const std::uint8_t> bytes, Escaping how = {}) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    const auto c = static_cast<char>(byte);
    if (c == '\\' || (how.quotes && c == '"')) {
      text += '\\';
      text += c;
    } else if (!how.lineEndsAsHex && c == '\r') {
      text += "\\r";
    } else if (!how.lineEndsAsHex && c == '\n') {
      text += "\\n";
    } else if ((byte >= 0x20 && byte < 0x7F) || (how.keepBytesAboveAscii && byte >= 0x80)) {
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
