// `spcball tune`: a running server's shaping for one profile, shown beside the device's values
// and changed live in a full-screen terminal view, then saved into the configuration file.
#ifndef TOOLS_TUNE_TUNE_H_
#define TOOLS_TUNE_TUNE_H_

#include <string>

#include "tools/options/command_options.h"
#include "tools/tune/tune_options.h"

namespace spcball::tools {

// The command as it was run, run as root: what the advice to use sudo names
// ("sudo build/tools/spcball tune --socket /tmp/spnav.sock").
std::string commandAsRoot(const TuneCommand& command);

// What a client that may not change settings is told, as the server's refusal says it.
std::string notPermittedMessage(const std::string& asRoot);

// Returns the exit status.
int runTune(const TuneCommand& command);

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_TUNE_H_
