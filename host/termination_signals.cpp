/*
 * Ties SIGINT and SIGTERM to one SignalPipe; nothing here drains it, so its descriptor stays
 * readable after a signal.
 */
#include "host/termination_signals.h"

#include <csignal>

namespace spcball::host {

TerminationSignals::TerminationSignals()
    : pipe_({SIGINT, SIGTERM}, "termination signals",
            "termination signals are already being handled") {}

int TerminationSignals::descriptor() const {
  return pipe_.descriptor();
}

int TerminationSignals::received() const {
  return pipe_.firstReceived();
}

}  // namespace spcball::host
