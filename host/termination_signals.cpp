#include "host/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

namespace spcball::host {
namespace {

int gReadEnd = -1;
int gWriteEnd = -1;
volatile std::sig_atomic_t gReceived = 0;
struct sigaction gPreviousInterrupt {};
struct sigaction gPreviousTerminate {};

extern "C" void onTerminationSignal(int signal) {
  const int savedErrno = errno;
  if (gReceived == 0) {
    gReceived = signal;
  }
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = write(gWriteEnd, &byte, 1);
  errno = savedErrno;
}

}  // namespace

TerminationSignals::TerminationSignals() {
  if (gWriteEnd != -1) {
    throw std::logic_error("termination signals are already being handled");
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::system_category(), "pipe for termination signals");
  }
  gReadEnd = ends[0];
  gWriteEnd = ends[1];
  gReceived = 0;
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, &gPreviousInterrupt) != 0 ||
      sigaction(SIGTERM, &action, &gPreviousTerminate) != 0) {
    const int error = errno;
    sigaction(SIGINT, &gPreviousInterrupt, nullptr);
    close(gReadEnd);
    close(gWriteEnd);
    gReadEnd = gWriteEnd = -1;
    throw std::system_error(error, std::system_category(), "handler for termination signals");
  }
}

TerminationSignals::~TerminationSignals() {
  sigaction(SIGINT, &gPreviousInterrupt, nullptr);
  sigaction(SIGTERM, &gPreviousTerminate, nullptr);
  close(gReadEnd);
  close(gWriteEnd);
  gReadEnd = gWriteEnd = -1;
}

int TerminationSignals::descriptor() const {
  return gReadEnd;
}

int TerminationSignals::received() const {
  return gReceived;
}

}  // namespace spcball::host
