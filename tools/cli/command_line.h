// The `spcball` command line read into what each subcommand needs. Parsing never exits, prints
// or throws: help and errors come back as text with the exit status to end on, so the whole of
// it can be tested (and fuzzed) without running a device.
#ifndef TOOLS_CLI_COMMAND_LINE_H_
#define TOOLS_CLI_COMMAND_LINE_H_

#include <string>
#include <variant>
#include <vector>

#include "tools/desktop/desktop_options.h"
#include "tools/detect/detect_options.h"
#include "tools/monitor/monitor_options.h"
#include "tools/options/command_options.h"
#include "tools/serve/serve_options.h"
#include "tools/simulate/simulate_options.h"
#include "tools/tune/tune_options.h"

namespace spcball::tools {

struct ParsedCommandLine {
  std::variant<std::monostate, MonitorCommand, ServeCommand, SimulateCommand, DetectCommand,
               TuneCommand, DesktopCommand>
      command;
  // When `command` holds no command: the status to exit with, kExitSuccess after help and
  // kExitUsage after an error.
  int exitCode = kExitSuccess;
  // Help (for standard output) or an error message (for standard error), ending in a newline.
  std::string message;
};

// `arguments` begins with the program's name, as argv does. Without --config, the first of
// `defaultConfigFiles` that exists is read (tools/config/config_location.h); none is no error.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& defaultConfigFiles = {});

}  // namespace spcball::tools

#endif  // TOOLS_CLI_COMMAND_LINE_H_
