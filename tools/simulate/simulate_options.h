// `spcball simulate`'s options: the script, the line and the faults to play, read from its
// command line.
#ifndef TOOLS_SIMULATE_SIMULATE_OPTIONS_H_
#define TOOLS_SIMULATE_SIMULATE_OPTIONS_H_

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/simulator.h"

namespace spcball::tools {

struct SimulateCommand {
  sim::SimulatorOptions simulator;
  // The script's motion steps that a host's glitch limiter holds back (sim::loadScript).
  std::vector<std::string> scriptNotes;
};

struct SimulateArguments {
  std::string scriptPath;
  int rate = 0;
  bool noPacing = false;
  bool once = false;
  double noise = 0;
  double drop = 0;
  double overlong = 0;
  bool noResetReply = false;
  int resetDelay = 0;
  int unplugEvery = 0;
  int unplugFor = 2000;
  std::uint32_t seed = 1;
  std::string linkPath;
};

// The subcommand's options, read into `arguments`, and its help.
void defineSimulate(CLI::App& simulate, SimulateArguments& arguments);

// The command `arguments` ask for; on failure (a script that does not read) `error` says why.
bool readSimulateCommand(const SimulateArguments& arguments, SimulateCommand& command,
                         std::string& error);

}  // namespace spcball::tools

#endif  // TOOLS_SIMULATE_SIMULATE_OPTIONS_H_
