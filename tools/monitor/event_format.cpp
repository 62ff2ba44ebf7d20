/*
 * Turns one event and its time into a single line, as JSON or as readable text. Both functions
 * keep no state between calls and leave writing the line, and ending it, to the caller.
 */
#include "tools/monitor/event_format.h"

#include <cstdio>
#include <ctime>

namespace spcball::tools {

std::string formatJson(const SpcballEvent& event, std::chrono::system_clock::time_point time) {
  const auto microseconds =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  // Every value is a whole number, so the object is written as it stands, in the order people
  // expect to read the fields: a line per event without building a document for it.
  char line[192];
  // With every number at its widest the line takes 154 characters, so it fits and length is the
  // true count. A new field needs this sum done again, since snprintf returns the full length even
  // when it cuts the text.
  const int length = std::snprintf(
      line, sizeof line,
      "{\"timestamp_us\":%lld,\"x\":%d,\"y\":%d,\"z\":%d,\"a\":%d,\"b\":%d,\"c\":%d,"
      "\"buttons\":%u}",
      static_cast<long long>(microseconds), static_cast<int>(event.x), static_cast<int>(event.y),
      static_cast<int>(event.z), static_cast<int>(event.a), static_cast<int>(event.b),
      static_cast<int>(event.c), static_cast<unsigned>(event.buttons));
  return std::string(line, static_cast<std::size_t>(length));
}

std::string formatText(const SpcballEvent& event, std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  std::tm local{};
  // localtime_r fills the struct it is given, so threads do not share a result buffer.
  localtime_r(&seconds, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  char axes[160];
  std::snprintf(axes, sizeof axes, "%s.%03d  x %5d y %5d z %5d  a %5d b %5d c %5d  buttons", clock,
                static_cast<int>(milliseconds), static_cast<int>(event.x),
                static_cast<int>(event.y), static_cast<int>(event.z), static_cast<int>(event.a),
                static_cast<int>(event.b), static_cast<int>(event.c));
  std::string line = axes;
  // Tests the same twelve bits as the loop below: 5 gives 1 and 3, while 0x1000 alone still gives
  // the dash.
  if ((event.buttons & 0xFFFu) == 0) {
    line += " -";
  }
  for (int button = 0; button < 12; ++button) {
    if ((event.buttons & (1u << button)) != 0) {
      line += " " + std::to_string(button + 1);
    }
  }
  return line;
}

}  // namespace spcball::tools
