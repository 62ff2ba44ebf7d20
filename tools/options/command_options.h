// What the options and the results of every subcommand share: the statuses the command exits
// with and the output formats its options choose between.
#ifndef TOOLS_OPTIONS_COMMAND_OPTIONS_H_
#define TOOLS_OPTIONS_COMMAND_OPTIONS_H_

#include <string>

namespace spcball::tools {

// Exit statuses of the tool.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitDeviceFailed = 1;  // the device did not come up, or went for good
inline constexpr int kExitUsage = 2;         // bad options, configuration or files

// The only rate at which the driver brings a device up: it checks every device at this rate
// before it sets the configured one.
inline constexpr int kBringUpRate = 9600;

// The command as the user ran it, for the commands that messages suggest: the path given
// ("build/tools/spcball"), or "spcball" when it was found on the PATH.
inline std::string programAsInvoked(const std::string& argumentZero) {
  return argumentZero.find('/') == std::string::npos ? std::string("spcball") : argumentZero;
}

enum class OutputFormat {
  kAutomatic,  // the live view on a terminal, text lines otherwise
  kText,
  kJson
};

}  // namespace spcball::tools

#endif  // TOOLS_OPTIONS_COMMAND_OPTIONS_H_
