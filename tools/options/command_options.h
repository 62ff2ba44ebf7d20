// What the options and the results of every subcommand share: the statuses the command exits
// with and the output formats its options choose between.
#ifndef TOOLS_OPTIONS_COMMAND_OPTIONS_H_
#define TOOLS_OPTIONS_COMMAND_OPTIONS_H_

#include <string>
#include <string_view>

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

// `text` as one word for a POSIX shell: unchanged when it holds nothing the shell would read
// specially, else in single quotes.
inline std::string shellWord(std::string_view text) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+:,@%").find(c) != std::string_view::npos;
  };
  bool needsQuotes = text.empty();
  for (const char c : text) {
    needsQuotes = needsQuotes || !plain(c);
  }
  if (!needsQuotes) {
    return std::string(text);
  }
  std::string word = "'";
  for (const char c : text) {
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

enum class OutputFormat {
  kAutomatic,  // the live view on a terminal, text lines otherwise
  kText,
  kJson
};

}  // namespace spcball::tools

#endif  // TOOLS_OPTIONS_COMMAND_OPTIONS_H_
