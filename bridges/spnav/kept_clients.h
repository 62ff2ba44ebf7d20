// The state a restarted server needs to go on with its clients: each client's Session::Snapshot,
// written into bytes for the ClientKeeper (client_keeper.h) and read back by the next process.
#ifndef BRIDGES_SPNAV_KEPT_CLIENTS_H_
#define BRIDGES_SPNAV_KEPT_CLIENTS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bridges/spnav/client_keeper.h"
#include "bridges/spnav/session.h"

namespace spcball::spnav {

// The state's format. Another version's state is not read: its clients are kept with the
// settings of a new client.
inline constexpr std::uint32_t kClientStateVersion = 1;

using ClientStates = std::map<unsigned, Session::Snapshot>;

std::vector<std::byte> encodeClientStates(const ClientStates& states);

// Why a state cannot be used.
struct ClientStateFault {
  std::string reason;
};
std::variant<ClientStates, ClientStateFault> decodeClientStates(std::span<const std::byte> state);

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_KEPT_CLIENTS_H_
