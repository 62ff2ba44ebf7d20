// A client through Debian's libspnav, the library the applications use, connected through
// SPNAV_SOCKET to any server: the in-process one here, or a `spcball serve` process.
//
// libspnav keeps one connection per process, so only one of these may exist at a time.
#ifndef TESTS_SERVE_SPNAV_CLIENT_H_
#define TESTS_SERVE_SPNAV_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "tests/serve/harness.h"

namespace spcball::spnav::testing {

class SpnavClient {
 public:
  // Sets SPNAV_SOCKET to `socketPath` and opens the connection; see opened().
  explicit SpnavClient(const std::string& socketPath);
  ~SpnavClient();
  SpnavClient(const SpnavClient&) = delete;
  SpnavClient& operator=(const SpnavClient&) = delete;

  bool opened() const { return opened_; }
  // A string query (spnav_dev_name, spnav_dev_path) as the client sees its result.
  static std::string text(int (*query)(char*, int));

  // The next `count` events, described as describe() does; fewer when they do not come within
  // `timeout`, or when the library reports an error or a record it does not know.
  std::vector<std::string> receive(std::size_t count, bool withPeriod = true,
                                   std::chrono::milliseconds timeout = kWait);
  // Whether no event arrives for `quiet`.
  bool silentFor(std::chrono::milliseconds quiet);

 private:
  bool opened_ = false;
};

}  // namespace spcball::spnav::testing

#endif  // TESTS_SERVE_SPNAV_CLIENT_H_
