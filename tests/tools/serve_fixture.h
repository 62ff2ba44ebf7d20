// What every end-to-end test of `spcball serve` starts from: a private directory for its files
// with a socket of its own in it, named by SPNAV_SOCKET as a user would name it for the
// applications (the processes a test starts inherit it), and the wait for a server to serve.
#ifndef TESTS_TOOLS_SERVE_FIXTURE_H_
#define TESTS_TOOLS_SERVE_FIXTURE_H_

#include <string>

#include <gtest/gtest.h>

#include "tests/serve/harness.h"
#include "tests/tools/process.h"

namespace spcball::tools::testing {

class ServeFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // `name` in the test's directory; write() puts `contents` there first.
  std::string pathOf(const std::string& name) const;
  std::string write(const std::string& name, const std::string& contents) const;
  const std::string& socketPath() const { return socketPath_; }

 private:
  spnav::testing::TemporaryDirectory directory_;
  std::string socketPath_;
};

// A server prints its socket's path once the socket accepts connections. The socket file is no
// such sign: it appears at bind(), before listen(), and a client that connects in between is
// refused.
bool waitUntilServing(Process& serve);

// What a server that did not start said: it is given a second to finish saying it.
std::string failureOf(Process& serve);

}  // namespace spcball::tools::testing

#endif  // TESTS_TOOLS_SERVE_FIXTURE_H_
