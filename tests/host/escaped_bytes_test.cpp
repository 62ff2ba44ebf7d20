// How bytes are shown: the reply form a one-argument call gives, and each choice that the
// simulator's command record and the configuration's quoted values make.
#include "host/escaped_bytes.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace spcball::host {
namespace {

std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST(EscapedBytes, ShowsEveryByteReadably) {
  EXPECT_EQ(escapedBytes(bytesOf("@1 Spaceball\r\n")), "@1 Spaceball\\r\\n");
  EXPECT_EQ(escapedBytes(std::vector<std::uint8_t>{0x00, 0x7F, 0xFF, '\\', 'A'}),
            "\\x00\\x7f\\xff\\\\A");
  EXPECT_EQ(escapedBytes({}), "");
}

TEST(EscapedBytes, EachChoiceChangesOnlyWhatItNames) {
  struct Case {
    const char* label;
    Escaping how;
    std::string expected;
  };
  // One byte of each kind that the choices treat: a letter, a quote, a backslash, both line ends,
  // ESC, DEL and the two UTF-8 bytes of é. Each later row differs from the first only in the bytes
  // its choice names.
  const std::string bytes = "a\"\\\r\n\x1b\x7f\xc3\xa9";
  const std::vector<Case> cases{
      {"reply form", {}, "a\"\\\\\\r\\n\\x1b\\x7f\\xc3\\xa9"},
      {"line ends as hex", {.lineEndsAsHex = true}, "a\"\\\\\\x0d\\x0a\\x1b\\x7f\\xc3\\xa9"},
      {"quotes", {.quotes = true}, "a\\\"\\\\\\r\\n\\x1b\\x7f\\xc3\\xa9"},
      {"bytes above ASCII kept", {.keepBytesAboveAscii = true}, "a\"\\\\\\r\\n\\x1b\\x7f\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapedBytes(bytesOf(bytes), c.how), c.expected) << c.label;
  }
}

TEST(EscapedBytes, KeptUtf8TextShowsItsC1ControlsAsEsc) {
  const Escaping text{.keepBytesAboveAscii = true};
  // The literal is split because a hex escape takes every hex digit after it: \x9b2 would be one
  // escape, not a byte and a 2.
  EXPECT_EQ(escapedBytes(bytesOf("a\x1b[2Jb\xc2\x9b"
                                 "2Jc"),
                         text),
            "a\\x1b[2Jb\\xc2\\x9b2Jc");
  // C2 80 and C2 9F, the two ends of the C1 range, are escaped, while C2 A0 just past it, C4 80
  // and a lone C2 are kept.
  EXPECT_EQ(escapedBytes(bytesOf("\xc2\x80\xc2\x9f\xc2\xa0\xc4\x80\xc2"), text),
            "\\xc2\\x80\\xc2\\x9f\xc2\xa0\xc4\x80\xc2");
}

}  // namespace
}  // namespace spcball::host
