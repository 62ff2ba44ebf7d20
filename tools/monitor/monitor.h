// `spcball monitor`: brings a Spaceball (or the built-in simulated one) up and shows its events.
#ifndef TOOLS_MONITOR_MONITOR_H_
#define TOOLS_MONITOR_MONITOR_H_

#include "tools/device/device_setup.h"
#include "tools/monitor/monitor_options.h"

namespace spcball::tools {

// Runs until interrupted (SIGINT, SIGTERM, q in the live view), until `count` events, or until
// the device fails; returns the exit status.
int runMonitor(const MonitorCommand& command);

}  // namespace spcball::tools

#endif  // TOOLS_MONITOR_MONITOR_H_
