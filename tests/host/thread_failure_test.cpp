// A thread whose work throws ends the program with its reason written and a status, without
// needing memory or another thread to say it.
#include "host/thread_failure.h"

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace spcball::host {
namespace {

// Takes a plain function pointer, so the lambdas passed in cannot capture. When the body throws,
// the join never returns, as the program ends first.
void failInAThread(void (*body)()) {
  std::thread([body] { runThread("the test thread", body); }).join();
}

// EXPECT_EXIT runs each case in a child process. The system error's pattern stops after "x: ",
// since the rest is the platform's wording; 42 stands for a throw that is no std::exception.
TEST(ThreadFailureDeathTest, WhatAThreadThrowsEndsTheProgramWithItsReason) {
  EXPECT_EXIT(failInAThread([] { throw std::bad_alloc(); }),
              ::testing::ExitedWithCode(kThreadFailedStatus),
              "^spcball: the test thread: std::bad_alloc\n$");
  EXPECT_EXIT(failInAThread([] { throw std::system_error(EAGAIN, std::generic_category(), "x"); }),
              ::testing::ExitedWithCode(kThreadFailedStatus), "^spcball: the test thread: x: ");
  EXPECT_EXIT(failInAThread([] { throw 42; }), ::testing::ExitedWithCode(kThreadFailedStatus),
              "^spcball: the test thread: an exception of unknown type\n$");
}

TEST(ThreadFailureTest, AThreadThatDoesItsWorkEndsAsEver) {
  int done = 0;
  std::thread([&done] { runThread("the test thread", [&done] { ++done; }); }).join();
  EXPECT_EQ(done, 1);
}

TEST(ThreadFailureDeathTest, AFailureIsWrittenWithoutTheLog) {
  // The null leaves no thread name in the message. Status 3 comes from _Exit, which shows that
  // writeFailure returns to its caller.
  EXPECT_EXIT(
      {
        writeFailure(nullptr, "cannot start the server's thread");
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "^spcball: cannot start the server's thread\n$");
}

}  // namespace
}  // namespace spcball::host
