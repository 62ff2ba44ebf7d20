// What the options and the results of every subcommand share: the statuses the command exits
// with and the output formats its options choose between.
#ifndef TOOLS_OPTIONS_COMMAND_OPTIONS_H_
#define TOOLS_OPTIONS_COMMAND_OPTIONS_H_

namespace spcball::tools {

// Exit statuses of the tool.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitDeviceFailed = 1;  // the device did not come up, or went for good
inline constexpr int kExitUsage = 2;         // bad options, configuration or files

enum class OutputFormat {
  kAutomatic,  // the live view on a terminal, text lines otherwise
  kText,
  kJson
};

}  // namespace spcball::tools

#endif  // TOOLS_OPTIONS_COMMAND_OPTIONS_H_
