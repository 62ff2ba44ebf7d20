// The server's side of keeping its clients across a restart: the keeper told of every client
// that comes and goes and given their state whenever it changed, and the sessions of the clients
// that the process before kept, from the state it left.
#ifndef BRIDGES_SPNAV_CLIENT_KEEPING_H_
#define BRIDGES_SPNAV_CLIENT_KEEPING_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "bridges/spnav/client.h"
#include "bridges/spnav/client_keeper.h"
#include "bridges/spnav/kept_clients.h"
#include "bridges/spnav/session.h"
#include "bridges/spnav/tuning.h"

namespace spcball::spnav {

class ClientKeeping {
 public:
  // No keeper: nothing is kept, and every call but takeState() and sessionFor() does nothing.
  explicit ClientKeeping(ClientKeeper* keeper) : keeper_(keeper) {}

  // Reads the state the process before left, for sessionFor(); why it cannot be used, if so.
  std::optional<std::string> takeState(std::span<const std::byte> state);
  // The session of a client kept by the process before, with the settings it knew it by.
  Session sessionFor(unsigned id, const PeerCredentials& peer, std::size_t queueCapacity,
                     const SessionContext& context) const;

  void admitted(const Client& client);
  // The client went, or could not be served on: its connection is to close with the server's.
  void forget(unsigned id);
  // Gives the keeper the clients' state when it changed since the keeper last got it.
  void save(Clients& clients);

 private:
  ClientKeeper* keeper_;
  std::optional<ClientStates> states_;
  bool clientsChanged_ = false;  // since the keeper was last given the state
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_CLIENT_KEEPING_H_
