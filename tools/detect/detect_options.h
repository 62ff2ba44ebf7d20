// `spcball detect`'s options: which ports, which rates and how to report, read from its
// command line.
#ifndef TOOLS_DETECT_DETECT_OPTIONS_H_
#define TOOLS_DETECT_DETECT_OPTIONS_H_

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/options/command_options.h"

namespace spcball::tools {

struct DetectCommand {
  std::vector<std::string> ports;  // none: the system's USB-serial adapters (and, with `all`,
                                   // its built-in ports)
  bool all = false;
  // The rates tried after the configuration's 9600, in order.
  std::vector<int> rates{1200, 2400, 4800, 19200};
  OutputFormat format = OutputFormat::kText;
  bool debug = false;
  // Where the report suggests putting the device: the first of the default configuration files.
  std::string configFile;
  std::string program = "spcball";  // programAsInvoked
};

struct DetectArguments {
  std::vector<std::string> ports;
  bool all = false;
  std::string rates;
  CLI::Option* ratesOption = nullptr;  // given, even empty
  std::string format;
  bool debug = false;
};

// The subcommand's options, read into `arguments`, and its help.
void defineDetect(CLI::App& detect, DetectArguments& arguments);

// The command `arguments` ask for; its report suggests the first of `defaultConfigFiles`. On
// failure `error` says why.
bool readDetectCommand(const DetectArguments& arguments,
                       const std::vector<std::string>& defaultConfigFiles, DetectCommand& command,
                       std::string& error);

// Reads a --rates list, rates separated by commas ("4800,9600"), each one the driver can set;
// a rate given twice counts once. On failure `error` says what is wrong.
bool parseRateList(const std::string& text, std::vector<int>& rates, std::string& error);

}  // namespace spcball::tools

#endif  // TOOLS_DETECT_DETECT_OPTIONS_H_
