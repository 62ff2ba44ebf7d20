// A client's connection to the server: the socket, version 1 of the protocol agreed on, and what
// has arrived and not yet been taken.
#ifndef BRIDGES_SPNAV_SERVER_CONNECTION_H_
#define BRIDGES_SPNAV_SERVER_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "bridges/spnav/protocol.h"

namespace spcball::spnav {

class ServerConnection {
 public:
  // Connected to the server at `socketPath`, speaking version 1. Throws std::runtime_error,
  // whose message says what failed ("No such file or directory").
  explicit ServerConnection(const std::string& socketPath);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // False once the connection has ended; it is closed then.
  bool open() const { return fd_ >= 0; }
  // Readable when something arrived or the connection ended; -1 once it has ended.
  int descriptor() const { return fd_; }
  bool sendAll(const void* data, std::size_t size);
  // Reads what is there, waiting up to `wait`; false when the connection ended.
  bool fill(std::chrono::milliseconds wait);
  bool hasRecord() const { return buffer_.size() >= wire::kRecordSize; }
  // The oldest whole record that arrived, if any.
  std::optional<wire::Record> takeRecord();

 private:
  void close();

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_SERVER_CONNECTION_H_
