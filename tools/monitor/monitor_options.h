// `spcball monitor`'s options: what it is told to show and how, beside the device options, read
// from its command line.
#ifndef TOOLS_MONITOR_MONITOR_OPTIONS_H_
#define TOOLS_MONITOR_MONITOR_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/device/device_options.h"
#include "tools/options/command_options.h"

namespace spcball::tools {

struct MonitorCommand : DeviceOptions {
  OutputFormat format = OutputFormat::kAutomatic;
  std::optional<std::uint64_t> count;
  bool wait = false;  // keep trying a device that does not come up, instead of exiting
};

struct MonitorArguments {
  DeviceArguments common;
  std::string format;
  std::uint64_t count = 0;
  bool wait = false;
};

// The subcommand's options, read into `arguments`, and its help.
void defineMonitor(CLI::App& monitor, MonitorArguments& arguments);

// The command `arguments` ask for, over the configuration file; on failure `error` says why.
bool readMonitorCommand(const MonitorArguments& arguments,
                        const std::vector<std::string>& defaultConfigFiles, MonitorCommand& command,
                        std::string& error);

}  // namespace spcball::tools

#endif  // TOOLS_MONITOR_MONITOR_OPTIONS_H_
