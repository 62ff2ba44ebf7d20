// What the server's tests share: a private directory for the socket, a running server with its
// log captured, synthetic driver events, and bounded waits.
#ifndef TESTS_SERVE_HARNESS_H_
#define TESTS_SERVE_HARNESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridges/spnav/protocol.h"
#include "bridges/spnav/server.h"
#include "spcball/spcball.h"
#include "tests/support/wait_until.h"

namespace spcball::spnav::testing {

// Every wait in these tests ends after this long at most.
inline constexpr std::chrono::milliseconds kWait{5000};

// The tests' wait (tests/support/wait_until.h), bounded by kWait unless told otherwise.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = kWait) {
  return spcball::testing::waitUntil(condition, timeout);
}

// Waits until a socket listens at `path`, as the kernel's table of Unix sockets says, without
// connecting to it. Its file is no such sign: it appears at bind(), before listen(), and a
// client that connects in between is refused.
bool waitForListeningSocket(const std::string& path, std::chrono::milliseconds timeout = kWait);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int atStop_ = -1;
};

// A driver event as the driver posts it.
SpcballEvent driverEvent(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t a,
                         std::int32_t b, std::int32_t c, std::uint32_t buttons = 0);

// "motion x y z rx ry rz period" ("... period" only when `withPeriod`), "press N", "release N",
// or "kind K ..." for anything else: the form every test compares received events in.
std::string describe(const wire::Record& record, bool withPeriod = true);

// A server on a socket in a temporary directory, with its log lines collected.
class ServerTest : public ::testing::Test {
 protected:
  ServerOptions defaultOptions() const;
  void startServer(ServerOptions options);
  void startServer() { startServer(defaultOptions()); }
  Server& server() { return *server_; }
  const std::string& socketPath() const { return socketPath_; }
  std::vector<std::string> logLines() const;
  bool logHas(const std::string& piece) const;
  // Posts `event` at origin() + `offset`, so that periods are exact.
  void postAt(const SpcballEvent& event, std::chrono::milliseconds offset);
  // Waits until the server has accepted `count` connections in all.
  bool waitForAccepted(std::uint64_t count);

 private:
  TemporaryDirectory directory_;
  std::string socketPath_ = directory_.path() + "/spnav.sock";
  Server::Clock::time_point origin_ = Server::Clock::now();
  mutable std::mutex logMutex_;
  std::vector<std::string> log_;
  std::unique_ptr<Server> server_;
};

}  // namespace spcball::spnav::testing

#endif  // TESTS_SERVE_HARNESS_H_
