// `spcball simulate`: serves a simulated Spaceball until interrupted.
#ifndef TOOLS_SIMULATE_SIMULATE_H_
#define TOOLS_SIMULATE_SIMULATE_H_

#include "tools/options/command_options.h"
#include "tools/simulate/simulate_options.h"

namespace spcball::tools {

// Prints the device path on standard output, serves until SIGINT or SIGTERM, then a summary
// on standard error; returns the exit status.
int runSimulate(const SimulateCommand& command);

}  // namespace spcball::tools

#endif  // TOOLS_SIMULATE_SIMULATE_H_
