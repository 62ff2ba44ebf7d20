// What keeps the server's clients connected while its process restarts: somewhere outside the
// process (systemd's file descriptor store, for the service) that holds each client's connection
// and what the server knows of the client, and hands both to the next process.
//
// The server tells a ClientKeeper of every client it admits and every client that goes, and
// gives it the state of all its clients whenever that changes (kept_clients.h writes and reads
// that state); the next server starts from the connections and the last state it was given
// (ServerOptions::kept).
#ifndef BRIDGES_SPNAV_CLIENT_KEEPER_H_
#define BRIDGES_SPNAV_CLIENT_KEEPER_H_

#include <cstddef>
#include <span>
#include <vector>

namespace spcball::spnav {

class ClientKeeper {
 public:
  virtual ~ClientKeeper() = default;
  // A client was admitted on `fd` (which stays the server's: the keeper holds a copy of its
  // own).
  virtual void keep(unsigned id, int fd) = 0;
  // The client went: its connection must close with the server's.
  virtual void forget(unsigned id) = 0;
  // The state of every client kept, as encodeClientStates() writes it.
  virtual void save(std::span<const std::byte> state) = 0;
};

// A connection handed over from the previous process.
struct KeptConnection {
  unsigned id = 0;
  int fd = -1;
};

struct KeptClients {
  std::vector<KeptConnection> connections;
  // As the previous process last saved it; empty when none came.
  std::vector<std::byte> state;
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_CLIENT_KEEPER_H_
