// `spcball tune`'s options: the profile to tune, the server's socket and the file to save into,
// read from its command line.
#ifndef TOOLS_TUNE_TUNE_OPTIONS_H_
#define TOOLS_TUNE_TUNE_OPTIONS_H_

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace spcball::tools {

struct TuneCommand {
  std::string program = "spcball";        // programAsInvoked
  std::string profile;                    // --profile; empty: the [serve] shaping
  std::optional<std::string> socketPath;  // --socket; else where applications look
  std::optional<std::string> configPath;  // --config; else the file the server reads
};

struct TuneArguments {
  std::string profile;
  std::string socketPath;
  std::string configPath;
  const CLI::Option* profileOption = nullptr;
};

// The subcommand's options, read into `arguments`, and its help.
void defineTune(CLI::App& tune, TuneArguments& arguments);

// The command `arguments` ask for; false, with the reason in `error`, when they ask for none.
bool readTuneCommand(const TuneArguments& arguments, TuneCommand& command, std::string& error);

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_TUNE_OPTIONS_H_
