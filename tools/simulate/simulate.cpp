/*
 * Runs a simulated device from start to interruption: it passes on the script's notes, starts the
 * simulator, prints the path, then sleeps in one poll until the signal descriptor is readable and
 * reports the counters.
 */
#include "tools/simulate/simulate.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "host/termination_signals.h"
#include "sim/simulator.h"

namespace spcball::tools {

int runSimulate(const SimulateCommand& command) {
  for (const std::string& note : command.scriptNotes) {
    std::fprintf(stderr, "spcball simulate: %s\n", note.c_str());
  }
  host::TerminationSignals signals;
  std::string error;
  const auto simulator = sim::Simulator::start(command.simulator, error);
  if (simulator == nullptr) {
    std::fprintf(stderr, "spcball simulate: %s\n", error.c_str());
    return kExitDeviceFailed;
  }
  std::printf("%s\n", simulator->devicePath().c_str());
  // Into a pipe the path would stay buffered until exit, leaving a reader waiting for it.
  std::fflush(stdout);

  pollfd interrupted{signals.descriptor(), POLLIN, 0};
  // A poll broken off by EINTR is repeated; any other result ends serving.
  while (poll(&interrupted, 1, -1) < 0 && errno == EINTR) {
  }

  const sim::SimulatorStats stats = simulator->stats();
  std::fprintf(stderr,
               "spcball simulate: stopped after %llu resets answered, %llu packets and %llu bytes "
               "sent, %llu unplugs\n",
               static_cast<unsigned long long>(stats.resetsAnswered),
               static_cast<unsigned long long>(stats.packetsSent),
               static_cast<unsigned long long>(stats.bytesSent),
               static_cast<unsigned long long>(stats.unplugs));
  return kExitSuccess;
}

}  // namespace spcball::tools
