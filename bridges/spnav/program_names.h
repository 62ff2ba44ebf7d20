// The names a client's program goes by, for choosing its profile when the client gives itself
// none (most libspnav applications do not): the process's own name (/proc/PID/comm, which the
// kernel cuts to 15 bytes) and the base name of the first word of its command line
// (/proc/PID/cmdline), so that /usr/bin/blender-3.4 is known as "blender-3.4" either way, and a
// long name such as "blender-3.4.1-linux" whole by the second.
#ifndef BRIDGES_SPNAV_PROGRAM_NAMES_H_
#define BRIDGES_SPNAV_PROGRAM_NAMES_H_

#include <functional>
#include <string>
#include <vector>

namespace spcball::spnav {

inline constexpr const char* kProcessFolder = "/proc";

// The names of process `pid`, each once, the process's own name first; empty when the process
// has gone or its files cannot be read (another user's, where /proc is mounted with hidepid).
std::vector<std::string> programNamesOf(long pid,
                                        const std::string& processFolder = kProcessFolder);

// Where the server learns the names of the program running as a pid: programNamesOf, or a
// stand-in.
using ProgramNames = std::function<std::vector<std::string>(long pid)>;

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_PROGRAM_NAMES_H_
