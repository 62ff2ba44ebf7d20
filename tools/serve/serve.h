// `spcball serve`: brings a Spaceball (or the built-in simulated one) up and serves its events
// to applications through the libspnav-compatible event server (bridges/spnav).
#ifndef TOOLS_SERVE_SERVE_H_
#define TOOLS_SERVE_SERVE_H_

#include <string>
#include <string_view>

#include "tools/serve/serve_options.h"

namespace spcball::tools {

// Listens first (on the socket systemd passed, if it passed one), so that a taken socket path
// ends the command before the device is touched; then prints the socket path on standard
// output, and a line SPNAV_SOCKET=PATH after it when applications would not find the path by
// themselves, and brings the device up, waiting for it as long as it takes. Serves until SIGINT
// or SIGTERM; SIGHUP reads the command line's configuration again. Returns the exit status.
int runServe(const ServeCommand& command);

}  // namespace spcball::tools

#endif  // TOOLS_SERVE_SERVE_H_
