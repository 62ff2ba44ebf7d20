// SIGINT and SIGTERM turned into a descriptor that a poll loop can watch. The handler only
// records the signal and writes one byte to a pipe; all the work happens in the loop.
#ifndef HOST_TERMINATION_SIGNALS_H_
#define HOST_TERMINATION_SIGNALS_H_

#include "host/signal_pipe.h"

namespace spcball::host {

// Installs the handlers for its lifetime and puts the earlier ones back when it goes. One may
// live at a time in a process. Throws std::system_error when the pipe or a handler cannot be set
// up, std::logic_error when another one lives.
class TerminationSignals {
 public:
  TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Readable from the first signal on, and stays readable (every loop that watches it sees it).
  int descriptor() const;
  // The first signal that arrived, or 0.
  int received() const;

 private:
  SignalPipe pipe_;
};

}  // namespace spcball::host

#endif  // HOST_TERMINATION_SIGNALS_H_
