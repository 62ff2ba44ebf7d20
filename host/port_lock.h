// The advisory locks that serial programs take on a port they use, so that two programs (two
// copies of this one among them) never talk to one device at once: a lock file in the system's
// lock directory (LCK..ttyUSB0, holding the owner's pid in ten columns and a line end, as UUCP
// programs write it) and flock on the open port. Both are respected also by root, whom the
// terminal's exclusive mode does not stop.
#ifndef HOST_PORT_LOCK_H_
#define HOST_PORT_LOCK_H_

#include <optional>
#include <string>

#include "host/port_access.h"

namespace spcball::host {

inline constexpr const char* kLockDirectory = "/run/lock";

// The lock file for the node at `path`, named after the node links lead to, so that
// /dev/serial/by-id/... and /dev/ttyUSB0 share one: its path below /dev with '/' turned into
// '_' (LCK..ttyUSB0, LCK..pts_3), or its file name for a node elsewhere.
std::string lockFilePath(const std::string& path, const std::string& directory = kLockDirectory);

// The running process that the lock file for the node at `path` names, this one included;
// nothing for a missing file, one that names no process, or a stale one: its process has gone,
// or, as /proc shows where it may be looked at, runs without the port open and wrote the file
// more than a few seconds ago (a killed program's file, whose number has been given to
// another).
std::optional<PortHolder> lockFileOwner(const std::string& lockFile, const std::string& path);

// Takes the locks for the port at `path`, just opened as `fd`: its lock file (a stale one is
// replaced; a lock directory this process may not write leaves the port with its flock only),
// then flock. When another process holds either, answers false, leaves nothing taken and says
// in `hold` who it is.
bool lockPort(int fd, const std::string& path, PortHold& hold,
              const std::string& directory = kLockDirectory);

// Gives up what lockPort took for `fd`; called before the descriptor is closed.
void unlockPort(int fd);

}  // namespace spcball::host

#endif  // HOST_PORT_LOCK_H_
