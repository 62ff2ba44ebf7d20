// SIGHUP turned into a descriptor that a poll loop can watch, for a service that reads its
// configuration again when told (`systemctl reload`, `kill -HUP`). The handler only writes one
// byte to a pipe; the reading happens in the loop.
#ifndef HOST_RELOAD_SIGNAL_H_
#define HOST_RELOAD_SIGNAL_H_

#include "host/signal_pipe.h"

namespace spcball::host {

// Installs the handler for its lifetime and puts the earlier one back when it goes. One may live
// at a time in a process. Throws std::system_error when the pipe or the handler cannot be set
// up, std::logic_error when another one lives.
class ReloadSignal {
 public:
  ReloadSignal();
  ReloadSignal(const ReloadSignal&) = delete;
  ReloadSignal& operator=(const ReloadSignal&) = delete;

  // Readable from a SIGHUP on until take() is called.
  int descriptor() const;
  // Whether a SIGHUP came since the last call; several count as one.
  bool take();

 private:
  SignalPipe pipe_;
};

}  // namespace spcball::host

#endif  // HOST_RELOAD_SIGNAL_H_
