// The clients' state as a restarted `spcball serve` reads it from the file descriptor store: any
// bytes are refused or read as a state that writes back as it read.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>

#include "bridges/spnav/kept_clients.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace spcball::spnav;
  const auto decoded = decodeClientStates(std::as_bytes(std::span(data, size)));
  const auto* states = std::get_if<ClientStates>(&decoded);
  if (states == nullptr) {
    return 0;
  }
  const auto again = decodeClientStates(encodeClientStates(*states));
  if (!std::holds_alternative<ClientStates>(again) || std::get<ClientStates>(again) != *states) {
    std::fprintf(stderr, "invariant broken: a state read does not write back as it read\n");
    std::abort();
  }
  return 0;
}
