/*
 * Pins the exact JSON and text lines that one event and a fixed time are formatted into, down to
 * field order, padding and button numbering.
 */
#include "tools/monitor/event_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/event_record.h"

namespace spcball::tools {
namespace {

using ::testing::EndsWith;
using ::testing::MatchesRegex;

SpcballEvent event(int x, int y, int z, int a, int b, int c, unsigned buttons) {
  return spcball::testing::eventOf(x, y, z, a, b, c, buttons);
}

// Ends in 123456 microseconds past a whole second: JSON must keep them all, while the text line
// shows .123.
const std::chrono::system_clock::time_point kTime{std::chrono::microseconds(1714564800123456)};

TEST(EventFormatTest, JsonLineCarriesTheAxesButtonsAndTimestamp) {
  // 0x805 is 2048 + 4 + 1: JSON gives the mask as 2053, the text line as buttons 1 3 12, bit 0
  // being button 1.
  const std::string line = formatJson(event(100, -200, 300, -400, 500, -600, 0x805), kTime);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line,
            "{\"timestamp_us\":1714564800123456,\"x\":100,\"y\":-200,\"z\":300,\"a\":-400,"
            "\"b\":500,\"c\":-600,\"buttons\":2053}");
  EXPECT_TRUE(nlohmann::json::accept(line));
}

TEST(EventFormatTest, TextLineNamesThePressedButtons) {
  EXPECT_THAT(formatText(event(100, -200, 300, -400, 500, -600, 0x805), kTime),
              MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.123  x   100 y  -200 z   300  "
                           "a  -400 b   500 c  -600  buttons 1 3 12"));
  EXPECT_THAT(formatText(event(0, 0, 0, 0, 0, 0, 0), kTime), EndsWith("buttons -"));
}

}  // namespace
}  // namespace spcball::tools
