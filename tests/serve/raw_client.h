// A client that speaks the socket protocol byte by byte, for what libspnav cannot do: speak
// version 0, send garbage, stop reading, open many connections in one process.
#ifndef TESTS_SERVE_RAW_CLIENT_H_
#define TESTS_SERVE_RAW_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridges/spnav/protocol.h"
#include "tests/serve/harness.h"

namespace spcball::spnav::testing {

class RawClient {
 public:
  // Connects to `path`; throws std::runtime_error when it cannot.
  explicit RawClient(const std::string& path);
  // Takes over a connection made elsewhere.
  struct Connected {
    int fd;
  };
  explicit RawClient(Connected connection) : fd_(connection.fd) {}
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int descriptor() const { return fd_; }
  // False when the connection refused the bytes.
  bool send(const void* data, std::size_t size);
  bool sendWord(std::uint32_t word) { return send(&word, sizeof(word)); }
  bool sendRequest(const wire::Request& request) { return send(&request, sizeof(request)); }

  // Exactly `size` bytes within `timeout`; false on timeout or end of stream.
  bool read(void* data, std::size_t size, std::chrono::milliseconds timeout = kWait);
  std::optional<std::uint32_t> readWord(std::chrono::milliseconds timeout = kWait);
  std::optional<wire::Record> readRecord(std::chrono::milliseconds timeout = kWait);
  // `count` event records, described (see describe()); fewer when they do not come in time.
  std::vector<std::string> readEvents(std::size_t count, bool withPeriod = true,
                                      std::chrono::milliseconds timeout = kWait);
  // Sends the protocol change request for `version`; the version answered, or nothing.
  std::optional<int> negotiate(int version = wire::kHighestVersion);
  // Sends `name` in chunks as libspnav's spnav_client_name does (untagged, never answered).
  bool sendName(const std::string& name);
  // Sends a tagged request with `code` and `data`; the reply, or nothing.
  std::optional<wire::Request> request(std::uint32_t code, std::array<std::int32_t, 7> data = {});
  // Reads a string reply to the tagged request `code` as libspnav puts it together; nothing when
  // the reply fails or is malformed.
  std::optional<std::string> requestText(std::uint32_t code);

  // Waits until the server has read everything sent so far; false when it has not within
  // `timeout`.
  bool waitUntilTaken(std::chrono::milliseconds timeout = kWait);
  // Whether nothing arrives for `quiet`.
  bool silentFor(std::chrono::milliseconds quiet);
  // Reads and discards until the server closes the connection; false when it has not within
  // `timeout`.
  bool waitForEnd(std::chrono::milliseconds timeout = kWait);

 private:
  int fd_ = -1;
};

}  // namespace spcball::spnav::testing

#endif  // TESTS_SERVE_RAW_CLIENT_H_
