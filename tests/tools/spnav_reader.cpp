// A libspnav application for the end-to-end tests. libspnav keeps one connection per process, so
// a test that needs several clients at once starts this program several times:
//
//   spnav_reader [--name NAME] --records N
//
// connects through SPNAV_SOCKET, gives itself NAME (spnav_client_name) when given one, prints
// the server's configuration as this client is told it, then waits for the end of a play of
// the simulated device's looping script (a press and release of button 11) and prints the
// records of the plays that follow, one line each in the form tests/serve/harness.h's describe()
// gives without periods, up to the end of the play in which the Nth motion record came. A reader
// that falls behind (on a busy machine) loses motion that newer motion replaces, so this may
// take more than one play. Exits 0 when all came, 1 otherwise, 2 for bad arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/serve/spnav_client.h"

// Last: through Xlib it defines macros (None, Bool) that would break the headers above.
#include <spnav.h>

namespace {

using spcball::spnav::testing::SpnavClient;

constexpr std::chrono::seconds kBringUpTimeout{30};

// "config sensitivity S dead_zone D D D D D D invert I map M M M M M M"
std::string configuration() {
  char sensitivity[32];
  std::snprintf(sensitivity, sizeof sensitivity, "%g", spnav_cfg_get_sens());
  std::string text = std::string("config sensitivity ") + sensitivity + " dead_zone";
  for (int axis = 0; axis < 6; ++axis) {
    text += " " + std::to_string(spnav_cfg_get_deadzone(axis));
  }
  text += " invert " + std::to_string(spnav_cfg_get_invert()) + " map";
  for (int axis = 0; axis < 6; ++axis) {
    text += " " + std::to_string(spnav_cfg_get_axismap(axis));
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  long records = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--name") {
      name = argv[i + 1];
    } else if (option == "--records") {
      records = std::strtol(argv[i + 1], nullptr, 10);
    }
  }
  const char* socket = std::getenv("SPNAV_SOCKET");
  if (records < 0 || argc % 2 == 0 || socket == nullptr) {
    std::fprintf(stderr, "usage: SPNAV_SOCKET=PATH spnav_reader [--name NAME] --records N\n");
    return 2;
  }
  SpnavClient client(socket);
  if (!client.opened()) {
    std::fprintf(stderr, "spnav_reader: cannot connect to %s\n", socket);
    return 1;
  }
  if (!name.empty() && spnav_client_name(name.c_str()) != 0) {
    std::fprintf(stderr, "spnav_reader: spnav_client_name failed\n");
    return 1;
  }
  std::printf("%s\n", configuration().c_str());
  std::fflush(stdout);

  std::string last;
  while (last != "release 11") {
    const auto event = client.receive(1, false, kBringUpTimeout);
    if (event.empty()) {
      std::fprintf(stderr, "spnav_reader: no end of a play of the script\n");
      return 1;
    }
    last = event.front();
  }
  long motions = 0;
  for (;;) {
    const auto event = client.receive(1, false);
    if (event.empty()) {
      std::fprintf(stderr, "spnav_reader: only %ld motion records came\n", motions);
      return 1;
    }
    std::printf("%s\n", event.front().c_str());
    std::fflush(stdout);  // a test may be waiting for this very line
    if (event.front().starts_with("motion")) {
      ++motions;
    }
    if (motions >= records && event.front() == "release 11") {
      return 0;
    }
  }
}
