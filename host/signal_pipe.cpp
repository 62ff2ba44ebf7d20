#include "host/signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace spcball::host {

void noteSignal(int signal);

namespace {

// The pipe each signal is handled by; the handler finds it here.
std::array<std::atomic<SignalPipe*>, NSIG> gPipeOf{};

extern "C" void onSignal(int signal) {
  noteSignal(signal);
}

}  // namespace

void noteSignal(int signal) {
  const int savedErrno = errno;
  if (SignalPipe* pipe = gPipeOf[signal].load(); pipe != nullptr) {
    if (pipe->firstReceived_ == 0) {
      pipe->firstReceived_ = signal;
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(pipe->writeEnd_, &byte, 1);
  }
  errno = savedErrno;
}

SignalPipe::SignalPipe(std::initializer_list<int> signals, const std::string& what,
                       const std::string& alreadyHandled)
    : signals_(signals) {
  previous_.reserve(signals_.size());
  for (const int signal : signals_) {
    if (gPipeOf[signal].load() != nullptr) {
      throw std::logic_error(alreadyHandled);
    }
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::system_category(), "pipe for " + what);
  }
  readEnd_ = ends[0];
  writeEnd_ = ends[1];
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : signals_) {
    gPipeOf[signal].store(this);
    struct sigaction previous {};
    if (sigaction(signal, &action, &previous) != 0) {
      const int error = errno;
      gPipeOf[signal].store(nullptr);
      release();
      throw std::system_error(error, std::system_category(), "handler for " + what);
    }
    previous_.push_back(previous);
  }
  // A program may hold its signals blocked from its first instruction on (holdHandledSignals),
  // so that one that comes before its handler is in place waits instead of ending it: now that
  // the handler is here, such a signal is taken.
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal : signals_) {
    sigaddset(&handled, signal);
  }
  pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
}

SignalPipe::~SignalPipe() {
  release();
}

void SignalPipe::release() {
  for (std::size_t i = 0; i < previous_.size(); ++i) {
    sigaction(signals_[i], &previous_[i], nullptr);
    gPipeOf[signals_[i]].store(nullptr);
  }
  close(readEnd_);
  close(writeEnd_);
}

void holdHandledSignals() {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
    sigaddset(&held, signal);
  }
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

void releaseSignal(int signal) {
  sigset_t released;
  sigemptyset(&released);
  sigaddset(&released, signal);
  pthread_sigmask(SIG_UNBLOCK, &released, nullptr);
}

bool SignalPipe::drain() {
  bool came = false;
  char bytes[64];
  while (read(readEnd_, bytes, sizeof bytes) > 0) {
    came = true;
  }
  return came;
}

}  // namespace spcball::host
