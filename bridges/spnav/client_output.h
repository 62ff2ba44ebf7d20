// Writing to the clients as they read: each one is written to once it has read what it was given
// (write_pacing.h), stale motion giving way in its queue meanwhile, and one that reads nothing is
// found stuck. A client's reads are seen through an edge-triggered EPOLLOUT on an epoll set that
// no thread waits on: every buffer a read frees marks the client once, and all the marks are
// taken in one call.
#ifndef BRIDGES_SPNAV_CLIENT_OUTPUT_H_
#define BRIDGES_SPNAV_CLIENT_OUTPUT_H_

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "bridges/spnav/client.h"
#include "bridges/spnav/write_pacing.h"

namespace spcball::spnav {

class ClientOutput {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws std::system_error when the epoll set cannot be made.
  explicit ClientOutput(WritePacing::Limits limits);
  ~ClientOutput();
  ClientOutput(const ClientOutput&) = delete;
  ClientOutput& operator=(const ClientOutput&) = delete;

  // Starts, and ends, seeing the buffers the client's reads free. The client must stay where it
  // is in between.
  bool watch(Client& client);
  void forget(Client& client);

  // Whether the client has records it could not be given, or had not read all it was given when
  // last looked at: then it is looked at often, to give it the rest as soon as it has read, and
  // to find it stuck.
  static bool needsWatching(const Client& client);

  // Marks the clients that freed a buffer of their socket since the last call. Called before
  // any client is written to in a round, so that a mark always stems from a read of what is
  // outstanding, not of what was there before.
  void noteFreedBuffers();

  // Writes to the client what waits for it, once it has read what it was given before; marks a
  // client that read nothing for too long, or whose connection failed, gone.
  void serve(Client& client, Clock::time_point now);
  // Writes what waits for the client as far as its socket takes it, whatever it has read: for
  // the last records before its connection ends with the server's.
  void flush(Client& client, Clock::time_point now) { write(client, now); }

 private:
  void write(Client& client, Clock::time_point now);

  WritePacing::Limits limits_;
  int freedBuffers_ = -1;
  std::size_t watched_ = 0;
  std::vector<epoll_event> freed_;
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_CLIENT_OUTPUT_H_
