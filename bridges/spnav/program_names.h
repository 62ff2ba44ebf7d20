// The names a client's program goes by, for choosing its profile when the client gives itself
// none (most libspnav applications do not): the process's own name (/proc/PID/comm, which the
// kernel cuts to 15 bytes) and the base name of the first word of its command line
// (/proc/PID/cmdline), so that /usr/bin/blender-3.4 is known as "blender-3.4" either way, and a
// long name such as "blender-3.4.1-linux" whole by the second.
//
// They are read by the client's pid, which is another program's once the client's process has
// gone and the pid is used again: a ProcessHold taken when the client connects tells whether the
// process that connected still ran after its names were read.
#ifndef BRIDGES_SPNAV_PROGRAM_NAMES_H_
#define BRIDGES_SPNAV_PROGRAM_NAMES_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace spcball::spnav {

inline constexpr const char* kProcessFolder = "/proc";

// The names of process `pid`, each once, the process's own name first; empty when the process
// has gone or its files cannot be read (another user's, where /proc is mounted with hidepid).
// A first word longer than any argument the kernel passes stands cut in the command line: the
// base name of the program's file (/proc/PID/exe) is taken for it.
std::vector<std::string> programNamesOf(long pid,
                                        const std::string& processFolder = kProcessFolder);

// Where the server learns the names of the program running as a pid: programNamesOf, or a
// stand-in.
using ProgramNames = std::function<std::vector<std::string>(long pid)>;

// A hold on the process at the other end of a connection (a pidfd): the process itself, not its
// pid.
class ProcessHold {
 public:
  // The peer of the connected socket `fd`, whose pid is `pid`.
  static std::shared_ptr<const ProcessHold> ofPeer(int fd, long pid);

  ~ProcessHold();
  ProcessHold(const ProcessHold&) = delete;
  ProcessHold& operator=(const ProcessHold&) = delete;

  // Whether the process is still running; also when the system could not give a hold on it,
  // as before pidfds.
  bool running() const;

 private:
  enum class State { kHeld, kGone, kUnknown };
  ProcessHold(int pidfd, State state) : pidfd_(pidfd), state_(state) {}

  int pidfd_;
  State state_;
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_PROGRAM_NAMES_H_
