// A signal turned into a descriptor that a poll loop can watch: the handler only notes the signal
// and writes one byte to a pipe, and all the work happens in the loop. What ReloadSignal and
// TerminationSignals share, so that each says only which signals it handles and what it tells.
#ifndef HOST_SIGNAL_PIPE_H_
#define HOST_SIGNAL_PIPE_H_

#include <csignal>
#include <initializer_list>
#include <string>
#include <vector>

namespace spcball::host {

// Installs one handler for each of `signals` for its lifetime, unblocks them in the calling thread
// and puts the earlier handlers back when it goes. One may handle a signal at a time in a process.
// Throws std::system_error when the pipe or a handler cannot be set up ("pipe for WHAT", "handler
// for WHAT"), std::logic_error with `alreadyHandled` when another one handles one of the signals.
class SignalPipe {
 public:
  SignalPipe(std::initializer_list<int> signals, const std::string& what,
             const std::string& alreadyHandled);
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // Readable from the first signal on, until drain() reads it empty.
  int descriptor() const { return readEnd_; }
  // The first of the signals that arrived, or 0.
  int firstReceived() const { return firstReceived_; }
  // Reads what the handler wrote; whether a signal came since the last call. Several count as
  // one.
  bool drain();

 private:
  friend void noteSignal(int signal);

  // Puts back the handlers it installed and closes the pipe.
  void release();

  std::vector<int> signals_;
  std::vector<struct sigaction> previous_;
  int readEnd_ = -1;
  int writeEnd_ = -1;
  volatile std::sig_atomic_t firstReceived_ = 0;
};

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread and in the threads it starts from then
// on. Called first thing in main, so that such a signal waits until a SignalPipe handles it
// (which unblocks its signals) instead of ending the program while it starts.
void holdHandledSignals();
// Unblocks `signal` in the calling thread, for a program that leaves it to its default action.
void releaseSignal(int signal);

}  // namespace spcball::host

#endif  // HOST_SIGNAL_PIPE_H_
