#include "host/reload_signal.h"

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
struct sigaction gPreviousHangUp {};

extern "C" void onReloadSignal(int) {
  const int savedErrno = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = write(gWriteEnd, &byte, 1);
  errno = savedErrno;
}

}  // namespace

ReloadSignal::ReloadSignal() {
  if (gWriteEnd != -1) {
    throw std::logic_error("the reload signal is already being handled");
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::system_category(), "pipe for the reload signal");
  }
  gReadEnd = ends[0];
  gWriteEnd = ends[1];
  struct sigaction action {};
  action.sa_handler = onReloadSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGHUP, &action, &gPreviousHangUp) != 0) {
    const int error = errno;
    close(gReadEnd);
    close(gWriteEnd);
    gReadEnd = gWriteEnd = -1;
    throw std::system_error(error, std::system_category(), "handler for the reload signal");
  }
}

ReloadSignal::~ReloadSignal() {
  sigaction(SIGHUP, &gPreviousHangUp, nullptr);
  close(gReadEnd);
  close(gWriteEnd);
  gReadEnd = gWriteEnd = -1;
}

int ReloadSignal::descriptor() const {
  return gReadEnd;
}

bool ReloadSignal::take() {
  bool came = false;
  char bytes[64];
  while (read(gReadEnd, bytes, sizeof bytes) > 0) {
    came = true;
  }
  return came;
}

}  // namespace spcball::host
