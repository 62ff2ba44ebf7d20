// One line per event, for scripts (JSON lines) and for people (text).
#ifndef TOOLS_MONITOR_EVENT_FORMAT_H_
#define TOOLS_MONITOR_EVENT_FORMAT_H_

#include <chrono>
#include <string>

#include "spcball/spcball.h"

namespace spcball::tools {

// {"timestamp_us":1714564800123456,"x":100,"y":-200,"z":300,"a":-400,"b":500,"c":-600,
//  "buttons":5} on one line, without a line end: timestamp_us is microseconds since the Unix
// epoch, buttons has bit n set while button n+1 is pressed.
std::string formatJson(const SpcballEvent& event, std::chrono::system_clock::time_point time);

// "12:00:00.123  x   100 y  -200 z   300  a  -400 b   500 c  -600  buttons 1 3" (local time;
// "buttons -" when none is pressed), without a line end.
std::string formatText(const SpcballEvent& event, std::chrono::system_clock::time_point time);

}  // namespace spcball::tools

#endif  // TOOLS_MONITOR_EVENT_FORMAT_H_
