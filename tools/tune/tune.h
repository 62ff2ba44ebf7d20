// `spcball tune`: a running server's shaping for one profile, shown beside the device's values
// and changed live in a full-screen terminal view, then saved into the configuration file.
#ifndef TOOLS_TUNE_TUNE_H_
#define TOOLS_TUNE_TUNE_H_

#include <string>

#include "tools/options/command_options.h"
#include "tools/tune/tune_options.h"

namespace spcball::tools {

// What a client that may not change settings is told, as the server's refusal says it.
inline constexpr const char* kNotPermittedMessage =
    "only root or the service's user may change its settings: run `sudo spcball tune`";

// Returns the exit status.
int runTune(const TuneCommand& command);

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_TUNE_H_
