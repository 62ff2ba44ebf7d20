// spcball: runs a Spaceball, or a simulated one. See `spcball --help`.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "host/services.h"
#include "host/signal_pipe.h"
#include "host/thread_failure.h"
#include "tools/cli/command_line.h"
#include "tools/config/config_location.h"
#include "tools/desktop/desktop.h"
#include "tools/detect/detect.h"
#include "tools/monitor/monitor.h"
#include "tools/serve/serve.h"
#include "tools/simulate/simulate.h"
#include "tools/tune/tune.h"

int main(int argc, char** argv) {
  using namespace spcball::tools;
  // Reading the command line reads the configuration, which takes a while; a stop or a reload
  // asked for meanwhile waits for the command's handlers instead of ending the program.
  spcball::host::holdHandledSignals();
  const ParsedCommandLine parsed =
      parseCommandLine(std::vector<std::string>(argv, argv + argc),
                       defaultConfigFiles(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
  // Only the server reloads; for the other commands a hangup ends them, as it ends any program.
  if (!std::holds_alternative<ServeCommand>(parsed.command)) {
    spcball::host::releaseSignal(SIGHUP);
  }
  try {
    if (const auto* monitor = std::get_if<MonitorCommand>(&parsed.command)) {
      return runMonitor(*monitor);
    }
    if (const auto* serve = std::get_if<ServeCommand>(&parsed.command)) {
      return runServe(*serve);
    }
    if (const auto* simulate = std::get_if<SimulateCommand>(&parsed.command)) {
      return runSimulate(*simulate);
    }
    if (const auto* detect = std::get_if<DetectCommand>(&parsed.command)) {
      return runDetect(*detect);
    }
    if (const auto* tune = std::get_if<TuneCommand>(&parsed.command)) {
      return runTune(*tune);
    }
    if (const auto* desktop = std::get_if<DesktopCommand>(&parsed.command)) {
      return runDesktop(*desktop);
    }
  } catch (const std::exception& failure) {
    // Written at once, without the log's thread: what failed may be memory, or a thread.
    spcball::host::writeFailure(nullptr, failure.what());
    return kExitDeviceFailed;
  }
  std::fputs(parsed.message.c_str(), parsed.exitCode == kExitSuccess ? stdout : stderr);
  return parsed.exitCode;
}
