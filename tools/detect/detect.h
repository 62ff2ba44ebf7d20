// `spcball detect`: finds the Spaceball among the serial ports (which port, which rate) and
// says what is wrong where there is none.
#ifndef TOOLS_DETECT_DETECT_H_
#define TOOLS_DETECT_DETECT_H_

#include "tools/detect/detect_options.h"

namespace spcball::tools {

// Probes the candidate ports all at once, reporting progress on standard error and the result
// on standard output; exit status 0 when a Spaceball was found, 1 when none.
int runDetect(const DetectCommand& command);

}  // namespace spcball::tools

#endif  // TOOLS_DETECT_DETECT_H_
