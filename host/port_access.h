// Why a serial port cannot be had and who has it: the facts behind a refused open (the node's
// owner, group and mode; the program holding the port) and the advice that fits them, for every
// program of the host that opens ports.
#ifndef HOST_PORT_ACCESS_H_
#define HOST_PORT_ACCESS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spcball::host {

// A program that holds a port, as far as the system tells.
struct PortHolder {
  pid_t pid = 0;
  std::string program;  // its name from /proc; empty when /proc does not tell
  friend bool operator==(const PortHolder&, const PortHolder&) = default;
};

// How another program holds a port.
enum class HoldKind {
  kLockFile,   // a lock file in the lock directory names a running process
  kFileLock,   // an advisory lock (flock) on the port
  kExclusive,  // exclusive mode (TIOCEXCL): the open was refused with EBUSY
  kReading,    // open for reading without a lock: the program would take the device's replies
};

struct PortHold {
  HoldKind kind = HoldKind::kFileLock;
  std::optional<PortHolder> holder;
  std::string lockFile;  // kLockFile: its path
};

// Why a port held by another program is refused: who holds it, how that is known, and what to
// do; "in use by minicom (pid 1234), whose lock file is ... Stop that program, ...".
std::string describeHold(const PortHold& hold);

// Who may open a port's node, and where the user stands.
struct PortPermissions {
  uid_t ownerUid = 0;
  std::string ownerName;  // the uid in digits when it has no name
  gid_t groupGid = 0;
  std::string groupName;
  mode_t mode = 0;  // the node's st_mode, type bits included
  uid_t userUid = 0;
  bool userHasGroup = false;       // this process holds the node's group
  bool userListedInGroup = false;  // the group database lists the user: a new login gives it
  std::string kernelName;          // the node's name under /dev, for a udev rule
};

// The facts for the node at `path` (links followed); nothing when it cannot be examined.
std::optional<PortPermissions> readPortPermissions(const std::string& path);

// What to do about a port the user may not open, from whom its permissions let in: a group
// that the user can join, a group joined since logging in, or only root (or another user), for
// which a udev rule or root is the way.
std::string permissionAdvice(std::string_view path, const PortPermissions& permissions);

// The node's type and permission bits as `ls -l` shows them, e.g. "crw-rw----".
std::string symbolicMode(mode_t mode);

// The program holding an advisory lock on the node at `path`, from /proc/locks.
std::optional<PortHolder> findLockHolder(const std::string& path);

// The programs other than this one that have the node at `path` open, found as fuser finds
// them, through /proc/PID/fd and /proc/PID/fdinfo.
struct PortOpeners {
  std::vector<PortHolder> readers;  // open for reading, or for reading and writing
  std::vector<PortHolder> writers;  // open for writing only
  // Some programs could not be looked at: /proc shows other users' descriptors only to root.
  bool othersHidden = false;
};
PortOpeners findPortOpeners(const std::string& path);

// Whether the process `pid` has the node at `path` open; nothing when /proc does not let this
// process look (another user's, without root) or does not know the node.
std::optional<bool> processHasPortOpen(pid_t pid, const std::string& path);

// A program other than this one that has the node at `path` open, readers first.
std::optional<PortHolder> findProgramWithPortOpen(const std::string& path);

// For a port that opened and where no program was seen holding it, yet the device did not answer,
// when programs of other users could not be looked at (PortOpeners::othersHidden): that they
// were not, and how to look at them.
std::string hiddenProgramsNote(const std::string& path);

// The process `pid`, with its name from /proc when it runs; nothing when it does not.
std::optional<PortHolder> runningProcess(pid_t pid);

// The log text for a failed open of `path` with `error` (an errno value): the path, the
// system's reason, and advice for the common causes (permissions, a missing device, a port
// held by another program; under a systemd service, EPERM as the unit's device allow list and
// the drop-in that widens it). Ends in a line end.
std::string describeOpenFailure(const std::string& path, int error);

// The first line the host wrote in `log` (its lines begin "host: "; why a port did not open or
// failed), without that mark; empty when there is none.
std::string hostReason(std::string_view log);

// What keeps a program from using the port at `path`, found without sending it anything.
struct PortAccess {
  enum class Status {
    kUsable,        // it opens as a terminal and no other program holds it
    kMissing,       // no such node, or no device behind it
    kNotAPort,      // it opens, but is no terminal (a regular file, a directory, ...)
    kNoPermission,  // `message` has the advice
    kBusy,          // `hold` says who holds it (a lock, exclusive mode, or a program reading it)
    kFailed         // any other failure; `message` says which
  };
  Status status = Status::kUsable;
  std::string message;  // for all but kUsable: one or more sentences, no line end
  std::optional<PortHold> hold;
  bool othersHidden = false;  // kUsable: programs of other users could not be looked at
};

// Checks `path` as an open by the serial port would: its lock file, then an open, then its
// advisory lock (taken and released at once), then the programs that have it open for reading.
// Leaves the port closed.
PortAccess checkPortAccess(const std::string& path);

}  // namespace spcball::host

#endif  // HOST_PORT_ACCESS_H_
