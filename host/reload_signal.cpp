/*
 * Hands SIGHUP to a SignalPipe, whose descriptor a loop polls and whose drain tells whether one
 * came.
 */
#include "host/reload_signal.h"

#include <csignal>

namespace spcball::host {

ReloadSignal::ReloadSignal()
    : pipe_({SIGHUP}, "the reload signal", "the reload signal is already being handled") {}

int ReloadSignal::descriptor() const {
  return pipe_.descriptor();
}

bool ReloadSignal::take() {
  return pipe_.drain();
}

}  // namespace spcball::host
