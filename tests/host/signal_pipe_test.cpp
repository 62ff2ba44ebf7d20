// The signal descriptors: a signal makes the descriptor readable and is noted, one handler per
// signal at a time, and the earlier handler is back once the descriptor goes.
#include "host/signal_pipe.h"

#include <poll.h>

#include <csignal>
#include <stdexcept>

#include <gtest/gtest.h>

#include "host/reload_signal.h"
#include "host/termination_signals.h"

namespace spcball::host {
namespace {

// A timeout of 0 asks for the present state without waiting, and nothing is read, so asking does
// not change the answer.
bool readable(int descriptor) {
  pollfd watched{descriptor, POLLIN, 0};
  return poll(&watched, 1, 0) == 1;
}

// SIGUSR2 is raised first though it is listed second, so the first received goes by arrival. One
// drain takes the bytes of both signals, and the next finds nothing.
TEST(SignalPipe, ASignalMakesTheDescriptorReadableUntilDrained) {
  SignalPipe pipe({SIGUSR1, SIGUSR2}, "test signals", "test signals are already being handled");
  EXPECT_FALSE(readable(pipe.descriptor()));
  EXPECT_EQ(pipe.firstReceived(), 0);
  ASSERT_EQ(std::raise(SIGUSR2), 0);
  ASSERT_EQ(std::raise(SIGUSR1), 0);
  EXPECT_TRUE(readable(pipe.descriptor()));
  EXPECT_EQ(pipe.firstReceived(), SIGUSR2);
  EXPECT_TRUE(pipe.drain());
  EXPECT_FALSE(readable(pipe.descriptor()));
  EXPECT_FALSE(pipe.drain());
}

TEST(SignalPipe, OneHandlesASignalAtATimeAndTheEarlierHandlerComesBack) {
  const auto earlier = std::signal(SIGUSR1, SIG_IGN);
  {
    SignalPipe pipe({SIGUSR1}, "test signals", "test signals are already being handled");
    // SIGUSR2 is free but SIGUSR1 is taken; one taken signal is enough to refuse the whole list.
    EXPECT_THROW(SignalPipe({SIGUSR2, SIGUSR1}, "more", "more are already being handled"),
                 std::logic_error);
    struct sigaction now {};
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_IGN);
  }
  struct sigaction after {};
  sigaction(SIGUSR1, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  std::signal(SIGUSR1, earlier);
}

// A reload request is used up by taking it, while a termination stays readable however often it is
// asked for. The last line throws because `reloads` still holds SIGHUP.
TEST(SignalPipe, ReloadAndTerminationSignalsTellWhatTheyHandle) {
  ReloadSignal reloads;
  TerminationSignals terminations;
  ASSERT_EQ(std::raise(SIGHUP), 0);
  EXPECT_TRUE(readable(reloads.descriptor()));
  EXPECT_FALSE(readable(terminations.descriptor()));
  EXPECT_TRUE(reloads.take());
  EXPECT_FALSE(reloads.take());
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_EQ(terminations.received(), SIGTERM);
  EXPECT_TRUE(readable(terminations.descriptor()));
  EXPECT_TRUE(readable(terminations.descriptor()));
  EXPECT_THROW(ReloadSignal(), std::logic_error);
}

bool blocked(int signal) {
  sigset_t mask;
  // With a null set the mask is only read and the first argument has no effect.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// Blocked signals stay pending. Each handler lets its own signals in: SIGHUP arrives with
// `reloads`, while SIGTERM goes on waiting until `terminations` exists.
TEST(SignalPipe, SignalsHeldBeforeTheirHandlersAreTakenOnceTheHandlersAreThere) {
  holdHandledSignals();
  ASSERT_EQ(std::raise(SIGHUP), 0);  // waits: it would end the test otherwise
  ASSERT_EQ(std::raise(SIGTERM), 0);
  ReloadSignal reloads;
  EXPECT_TRUE(reloads.take());
  TerminationSignals terminations;
  EXPECT_EQ(terminations.received(), SIGTERM);
  for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
    EXPECT_FALSE(blocked(signal)) << signal;
  }
}

// No signal is pending here, so releasing them without a handler does not end the test. Releasing
// one leaves the others held.
TEST(SignalPipe, AHeldSignalThatNoneHandlesCanBeReleased) {
  holdHandledSignals();
  releaseSignal(SIGHUP);
  EXPECT_FALSE(blocked(SIGHUP));
  EXPECT_TRUE(blocked(SIGINT));
  releaseSignal(SIGINT);
  releaseSignal(SIGTERM);
  EXPECT_FALSE(blocked(SIGTERM));
}

}  // namespace
}  // namespace spcball::host
