// What `spcball detect` tells about the ports it probed: a few lines per port and a last line
// that says what to run next, or one JSON object per port for scripts.
#ifndef TOOLS_DETECT_DETECT_REPORT_H_
#define TOOLS_DETECT_DETECT_REPORT_H_

#include <string>
#include <vector>

#include "tools/detect/port_probe.h"

namespace spcball::tools {

// The word a report and a JSON object use for an outcome: "found", "no-answer", "busy", ...
std::string outcomeName(ProbeOutcome outcome);

// The lines for each port in order, with the driver's messages when `withMessages`, then the
// last line: the command, and the lines for the configuration file `configFile`, for the first
// Spaceball found at the rate the driver brings devices up at; what to do about one found only
// at another rate, or when there is none. Commands it suggests start with `program`. Ends in a
// line end.
std::string textReport(const std::vector<ProbeResult>& results, bool withMessages,
                       const std::string& configFile, const std::string& program = "spcball");

// Whether the port has a Spaceball that spcball can bring up: one found at 9600 bit/s.
bool isUsable(const ProbeResult& result);

// One JSON object a line, one per port, always with the same keys: port, status, usable (see
// isUsable), reason (why it is not usable, or null), rate (null unless found), rates_tried,
// reply_lines, replies (rate and escaped bytes of each reply that was no Spaceball's), holder
// (pid and program, or null), detail, seconds, paused_seconds, messages.
std::string jsonReport(const std::vector<ProbeResult>& results);

// The last line of the text report on its own.
std::string nextStep(const std::vector<ProbeResult>& results, const std::string& configFile,
                     const std::string& program = "spcball");

}  // namespace spcball::tools

#endif  // TOOLS_DETECT_DETECT_REPORT_H_
