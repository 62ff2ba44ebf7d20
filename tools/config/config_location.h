// Where the command finds its configuration file when --config names none: the user's file, else
// the system's. Only the first that exists is read; none at all is no error.
#ifndef TOOLS_CONFIG_CONFIG_LOCATION_H_
#define TOOLS_CONFIG_CONFIG_LOCATION_H_

#include <optional>
#include <string>
#include <vector>

namespace spcball::tools {

inline constexpr const char* kSystemConfigFile = "/etc/spcball/config.toml";

// $XDG_CONFIG_HOME/spcball/config.toml, or ~/.config/spcball/config.toml when XDG_CONFIG_HOME
// is not an absolute path (unset, empty or relative, which the XDG base directories treat as
// unset), then kSystemConfigFile. The arguments are the variables' values, null when unset.
std::vector<std::string> defaultConfigFiles(const char* xdgConfigHome, const char* home);

// The first of `candidates` that exists. A file that exists but cannot be read is still chosen,
// so that reading it reports why rather than passing over it in silence; one behind a folder
// that may not be searched is passed over, since whether it is there cannot be told.
std::optional<std::string> firstExistingFile(const std::vector<std::string>& candidates);

}  // namespace spcball::tools

#endif  // TOOLS_CONFIG_CONFIG_LOCATION_H_
