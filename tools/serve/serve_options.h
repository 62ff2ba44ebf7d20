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

#include "bridges/spnav/server.h"
#include "bridges/spnav/socket_path.h"
#include "sim/simulator.h"
#include "tools/config/serve_settings.h"
#include "tools/device/device_options.h"

namespace spcball::tools {

struct ServeArguments {
  DeviceArguments common;
  std::string socketPath;
  bool socketGiven = false;
  std::string socketMode;
  std::size_t clientsPerUser = spnav::kDefaultClientsPerUser;
  std::string scriptPath;
  bool checkConfig = false;
};

struct ServeCommand : DeviceOptions {
  // --socket; without it the path is chosen from the environment at start
  // (spnav::chooseSocketPath), where it may be missing.
  std::optional<std::string> socketPath;
  mode_t socketMode = spnav::kDefaultSocketMode;
  std::size_t clientsPerUser = spnav::kDefaultClientsPerUser;
  // The built-in simulated device's (--script); unused with a device.
  sim::SimulatorOptions simulator;
  // The shaping, scaled for libspnav applications, and the profiles: the configuration file's.
  ServeSettings serveSettings;
  // What the command was read from: read again, with the configuration file they lead to, when
  // the running server is told to reload.
  ServeArguments arguments;
  std::vector<std::string> defaultConfigFiles;
  // The --script's motion steps that the driver's glitch limiter holds back (sim::loadScript).
  std::vector<std::string> scriptNotes;
  // --check-config: print what each client would get and exit, without serving.
  bool checkConfig = false;
};

// The subcommand's options, read into `arguments`, and its help.
void defineServe(CLI::App& serve, ServeArguments& arguments);

// The command `arguments` ask for, over the configuration file (--config's, else the first of
// `defaultConfigFiles` that exists): at start, and again on reload. On failure `error` says why.
bool readServeCommand(const ServeArguments& arguments,
                      const std::vector<std::string>& defaultConfigFiles, ServeCommand& command,
                      std::string& error);

}  // namespace spcball::tools

#endif  // TOOLS_SERVE_SERVE_OPTIONS_H_
