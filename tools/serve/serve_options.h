// `spcball serve`'s options: the socket, its clients, the built-in device's script, the
// shaping and profiles of the configuration file, beside the device options, read from its
// command line.
#ifndef TOOLS_SERVE_SERVE_OPTIONS_H_
#define TOOLS_SERVE_SERVE_OPTIONS_H_

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bridges/spnav/profiles.h"
#include "bridges/spnav/server.h"
#include "bridges/spnav/shaping.h"
#include "bridges/spnav/socket_path.h"
#include "sim/simulator.h"
#include "tools/device/device_options.h"

namespace spcball::tools {

// What `serve` hands applications without a configuration: the axes in the applications' frame
// and the device's full deflection as spnav::kApplicationFullScale, nothing else changed.
inline spnav::Shaping applicationShaping() {
  spnav::Shaping shaping;
  shaping.frame = spnav::Frame::kApplication;
  shaping.fullScale = spnav::kApplicationFullScale;
  return shaping;
}

struct ServeCommand : DeviceOptions {
  // --socket; without it the path is chosen from the environment at start
  // (spnav::chooseSocketPath), where it may be missing.
  std::optional<std::string> socketPath;
  mode_t socketMode = spnav::kDefaultSocketMode;
  std::size_t clientsPerUser = spnav::kDefaultClientsPerUser;
  // The built-in simulated device's (--script); unused with a device.
  sim::SimulatorOptions simulator;
  // Scaled for libspnav applications, then the [serve] table of --config.
  spnav::Shaping shaping = applicationShaping();
  // The whole command line, from the program's name on, and the default configuration files:
  // read again, with the configuration file they lead to, when the running server is told to
  // reload.
  std::vector<std::string> commandLine;
  std::vector<std::string> defaultConfigFiles;
  // What reads them again into `fresh`, or answers false with the message the command would end
  // on: the command line's parser, which knows every subcommand, sets it.
  bool (*readAgain)(const ServeCommand& running, ServeCommand& fresh,
                    std::string& message) = nullptr;
  std::vector<spnav::Profile> profiles;  // its [serve.profile.NAME] tables, over the same start
  // The --script's motion steps that the driver's glitch limiter holds back (sim::loadScript).
  std::vector<std::string> scriptNotes;
  // --check-config: print what each client would get and exit, without serving.
  bool checkConfig = false;
};

struct ServeArguments {
  DeviceArguments common;
  std::string socketPath;
  std::string socketMode;
  std::size_t clientsPerUser = spnav::kDefaultClientsPerUser;
  std::string scriptPath;
  bool checkConfig = false;
};

// The subcommand's options, read into `arguments`, and its help.
void defineServe(CLI::App& serve, ServeArguments& arguments);

// The command `arguments` ask for, over the configuration file; `commandLine` is the whole
// command line, for reading it again on reload. On failure `error` says why.
bool readServeCommand(const ServeArguments& arguments, const std::vector<std::string>& commandLine,
                      const std::vector<std::string>& defaultConfigFiles, ServeCommand& command,
                      std::string& error);

}  // namespace spcball::tools

#endif  // TOOLS_SERVE_SERVE_OPTIONS_H_
