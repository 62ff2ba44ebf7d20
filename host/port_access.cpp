/*
 * Finds out whether a serial port can be used and, if not, says why and what to do about it.
 * checkPortAccess() goes from the lock file to a trial open, a trial lock and a search of /proc
 * for other programs that read the port, and stops at the first obstacle. The failure texts come
 * from describeOpenFailure(), which picks advice by errno, and describeHold(), which names the
 * program in the way. What they say is gathered from stat, the user and group databases, and
 * /proc. No state is kept between calls, so an answer holds only for the moment it was made.
 */
#include "host/port_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "host/port_lock.h"

namespace spcball::host {
namespace {

std::string systemReason(int error) {
  return std::system_category().message(error);
}

// Follows links to the real node, as from a /dev/serial/by-id link to /dev/ttyUSB0. A path that
// cannot be resolved, for instance because nothing is there, comes back unchanged, so callers
// always have something to show.
std::string resolved(const std::string& path) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::canonical(path, error);
  return error ? path : target.string();
}

// The whole text must be one positive number: "1234" passes, while "12a", "self" and "-1" do not.
// findPortOpeners() relies on this to pick the process folders out of /proc.
std::optional<pid_t> parsePid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc{} || end != text.data() + text.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// With the program's name known this gives "cat (pid 12)", without it "process 12".
std::string holderText(const PortHolder& holder) {
  const std::string pid = "pid " + std::to_string(holder.pid);
  return holder.program.empty() ? "process " + std::to_string(holder.pid)
                                : holder.program + " (" + pid + ")";
}

// The user and group databases through their reentrant calls: ports are checked from several
// threads at once.
struct UserEntry {
  std::string name;
  gid_t group = 0;
};

std::optional<UserEntry> findUser(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // The strings in `entry` point into `buffer`, which ends with this call, so the name is copied
  // out. A failed lookup and an unknown user both give nothing.
  return UserEntry{entry.pw_name, entry.pw_gid};
}

struct GroupEntry {
  std::string name;
  std::vector<std::string> members;
};

std::optional<GroupEntry> findGroup(gid_t gid) {
  std::vector<char> buffer(65536);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  GroupEntry result{entry.gr_name, {}};
  // The member list ends with a null pointer.
  for (char** member = entry.gr_mem; *member != nullptr; ++member) {
    result.members.emplace_back(*member);
  }
  return result;
}

// Answers from the databases, so it sees a membership added since this process started;
// processHasGroup() answers for the process itself. permissionAdvice() compares the two to tell
// "log in again" from "join the group".
bool userListedIn(const std::optional<GroupEntry>& group, gid_t gid, uid_t uid) {
  const auto user = findUser(uid);
  if (!user) {
    return false;
  }
  // The user's primary group is set in the user entry and need not list the user as a member, so
  // it is checked by number first. This works even when the group has no entry.
  if (user->group == gid) {
    return true;
  }
  return group && std::find(group->members.begin(), group->members.end(), user->name) !=
                      group->members.end();
}

// Group membership is fixed at login and inherited, so this can be false for a user whom the group
// database already lists.
bool processHasGroup(gid_t gid) {
  // getgroups() need not include the effective group, hence the separate check.
  if (getegid() == gid) {
    return true;
  }
  const int count = getgroups(0, nullptr);
  if (count <= 0) {
    return false;
  }
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = getgroups(count, groups.data());
  // Should the second call fail, `got` is -1 and the loop does not run, which gives false.
  for (int index = 0; index < got; ++index) {
    if (groups[static_cast<std::size_t>(index)] == gid) {
      return true;
    }
  }
  return false;
}

// Masks to be compared with ==, not just tested for a bit: a port is opened for reading and
// writing, so a class that has only one of the two cannot use it.
constexpr mode_t kReadWrite = S_IRUSR | S_IWUSR;
constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
constexpr mode_t kOthersReadWrite = S_IROTH | S_IWOTH;

std::string udevRule(const PortPermissions& permissions) {
  const std::string kernel = permissions.kernelName.empty() ? "ttyUSB0" : permissions.kernelName;
  return "SUBSYSTEM==\"tty\", KERNEL==\"" + kernel + "\", GROUP=\"dialout\", MODE=\"0660\"";
}

// The driver name a unit's DeviceAllow= takes as char-NAME: /proc/devices names the major number,
// and where the service may not read it (ProcSubset=pid), the node's name without its number
// comes close ("ttyAMA" for ttyAMA0).
std::string characterDriver(const std::string& node) {
  struct stat status {};
  if (stat(node.c_str(), &status) == 0 && S_ISCHR(status.st_mode)) {
    std::ifstream devices("/proc/devices");
    std::string line;
    bool characterSection = false;
    while (std::getline(devices, line)) {
      // Only the character section counts, because block devices have major numbers of their own
      // that may be the same. A blank line ends the section.
      if (line.empty()) {
        characterSection = false;
      } else if (line == "Character devices:") {
        characterSection = true;
      } else if (characterSection) {
        std::istringstream fields(line);
        unsigned number = 0;
        std::string name;
        if (fields >> number >> name && number == major(status.st_rdev)) {
          return name;
        }
      }
    }
  }
  // Trailing digits and slashes go together: "/dev/ttyUSB0" becomes "ttyUSB", and "/dev/pts/5"
  // loses the 5 and then the slash to become "pts".
  std::string name = node.starts_with("/dev/") ? node.substr(5) : node;
  while (!name.empty() &&
         (std::isdigit(static_cast<unsigned char>(name.back())) != 0 || name.back() == '/')) {
    name.pop_back();
  }
  return name;
}

struct ServiceUnit {
  std::string name;
  bool userManager = false;  // a unit of a user's own systemd (systemctl --user)
};

// The service unit this process runs in, from its control group, when systemd started it as one.
std::optional<ServiceUnit> serviceUnit() {
  // systemd sets INVOCATION_ID for the units it starts; without it the process is not taken for a
  // service.
  if (std::getenv("INVOCATION_ID") == nullptr) {
    return std::nullopt;
  }
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    // The line of the unified control group hierarchy, such as "0::/system.slice/name.service".
    // The last part of the path is the unit, and a "/user@" earlier in it marks one run by a
    // user's own systemd.
    if (line.starts_with("0::")) {
      const std::string group = line.substr(3);
      const std::string unit = std::filesystem::path(group).filename().string();
      if (unit.ends_with(".service")) {
        return ServiceUnit{unit, group.find("/user@") != std::string::npos};
      }
    }
  }
  // Started by systemd, but no unit name could be read: the advice then names spcball.service as a
  // system unit.
  return ServiceUnit{"spcball.service", false};
}

// Under a service, EPERM on a device node comes from the unit's device allow list, not from the
// node's permissions (which refuse with EACCES).
std::string deviceAllowAdvice(const std::string& path, const ServiceUnit& service) {
  const std::string node = resolved(path);
  const std::string systemctl = service.userManager ? "systemctl --user" : "sudo systemctl";
  const std::string& unit = service.name;
  return "The device allow list of " + unit + " (its DeviceAllow= lines) refused " + node +
         ". To let it in, run `" + systemctl + " edit " + unit +
         "` and add the lines \"[Service]\" and \"DeviceAllow=" + node +
         " rw\" (or \"DeviceAllow=char-" + characterDriver(node) +
         " rw\" for every port of its driver), then `" + systemctl + " restart " + unit + "`.";
}

}  // namespace

// Writes a mode the way `ls -l` does: a character device with mode 0660 gives "crw-rw----". A
// regular file keeps the leading dash. The set-id and sticky bits are not shown.
std::string symbolicMode(mode_t mode) {
  std::string text(10, '-');
  if (S_ISCHR(mode)) {
    text[0] = 'c';
  } else if (S_ISBLK(mode)) {
    text[0] = 'b';
  } else if (S_ISDIR(mode)) {
    text[0] = 'd';
  } else if (S_ISFIFO(mode)) {
    text[0] = 'p';
  } else if (S_ISSOCK(mode)) {
    text[0] = 's';
  } else if (S_ISLNK(mode)) {
    text[0] = 'l';
  }
  // Same order as kLetters, so one index serves both; the text is one place further on because of
  // the type letter.
  static constexpr std::array<mode_t, 9> kBits{S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                                               S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
  static constexpr std::string_view kLetters = "rwxrwxrwx";
  for (std::size_t index = 0; index < kBits.size(); ++index) {
    if ((mode & kBits[index]) != 0) {
      text[index + 1] = kLetters[index];
    }
  }
  return text;
}

// Each case adds a phrase without a full stop, since the last line closes the sentence. A hold
// without a known holder says "another program" in its place.
std::string describeHold(const PortHold& hold) {
  std::string text = "in use by ";
  switch (hold.kind) {
    case HoldKind::kLockFile:
      text += hold.holder ? holderText(*hold.holder) : "another program";
      text += ", whose lock file is " + hold.lockFile;
      break;
    case HoldKind::kFileLock:
      text += hold.holder ? holderText(*hold.holder) : "another program";
      text += ", which holds a lock on it";
      break;
    case HoldKind::kReading:
      text += hold.holder ? holderText(*hold.holder) : "another program";
      text += ", which has it open without a lock and would take the Spaceball's replies";
      break;
    case HoldKind::kExclusive:
      if (hold.holder) {
        text += holderText(*hold.holder) + ", which has it open in exclusive mode";
      } else {
        text +=
            "another program, which has it open in exclusive mode (which one, only root may see "
            "when it is another user's)";
      }
      break;
  }
  return text + ". Stop that program, or choose another port.";
}

std::optional<PortPermissions> readPortPermissions(const std::string& path) {
  struct stat status {};
  // stat follows links, so the facts are those of the node and not of a link to it.
  if (stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  PortPermissions facts;
  facts.ownerUid = status.st_uid;
  facts.groupGid = status.st_gid;
  facts.mode = status.st_mode;
  // The effective user, since that is whom the kernel checks when a file is opened.
  facts.userUid = geteuid();
  const auto owner = findUser(status.st_uid);
  // An id without an entry, as can happen in a container, is shown as its number.
  facts.ownerName = owner ? owner->name : std::to_string(status.st_uid);
  const auto entry = findGroup(status.st_gid);
  facts.groupName = entry ? entry->name : std::to_string(status.st_gid);
  facts.userHasGroup = processHasGroup(status.st_gid);
  facts.userListedInGroup = userListedIn(entry, status.st_gid, facts.userUid);
  std::string node = resolved(path);
  if (node.starts_with("/dev/")) {
    // Takes off "/dev/", five characters, which leaves "ttyUSB0" for the udev rule.
    node.erase(0, 5);
  }
  facts.kernelName = node;
  return facts;
}

// Tries the cheapest remedy first: a new login, then joining the port's group, then a look for
// something beyond the mode bits, and last a different user or a udev rule. For a port of root and
// dialout with mode 0660, a user outside the group gets the usermod line; with mode 0600 the same
// user is told that only root may open it.
std::string permissionAdvice(std::string_view path, const PortPermissions& facts) {
  const std::string shown =
      "(" + symbolicMode(facts.mode) + " " + facts.ownerName + " " + facts.groupName + ")";
  const std::string port(path);
  const bool groupMayUse = (facts.mode & kGroupReadWrite) == kGroupReadWrite;
  // Root's group is no way in: joining it would hand out far more than one port.
  if (groupMayUse && facts.groupGid != 0) {
    if (facts.userListedInGroup && !facts.userHasGroup) {
      return port + " is open to the group '" + facts.groupName + "' " + shown +
             ", which you have joined since you logged in: log out and in again (or run "
             "`newgrp " +
             facts.groupName + "` for one shell).";
    }
    // A process that has the group already falls through, as its trouble must lie elsewhere.
    if (!facts.userHasGroup) {
      return port + " is open to the group '" + facts.groupName + "' " + shown +
             ": add yourself with `sudo usermod -aG " + facts.groupName +
             " $USER`, then log out and in again.";
    }
  }
  const bool ownerMayUse = (facts.mode & kReadWrite) == kReadWrite;
  const bool othersMayUse = (facts.mode & kOthersReadWrite) == kOthersReadWrite;
  // True when the mode bits alone would have allowed the open, so that the refusal has to come
  // from another rule.
  const bool permitted = othersMayUse || (ownerMayUse && facts.ownerUid == facts.userUid) ||
                         (groupMayUse && facts.userHasGroup);
  if (permitted) {
    return "Its permissions " + shown +
           " let you in, yet the system refused: look for an access control list (getfacl " + port +
           ") or a security module's rule.";
  }
  const std::string rule = "give the port a group with a udev rule, e.g. a line " +
                           udevRule(facts) +
                           " in /etc/udev/rules.d/60-spaceball.rules, and join that group";
  if (facts.ownerUid == 0) {
    return "Only root may open " + port + " " + shown + ": run as root (sudo), or " + rule + ".";
  }
  return port + " belongs to the user '" + facts.ownerName + "' " + shown + ": run as " +
         facts.ownerName + " or root, or " + rule + ".";
}

std::optional<PortHolder> runningProcess(pid_t pid) {
  // Signal 0 sends nothing and only tests for the process. Any error but ESRCH, such as EPERM for
  // another user's process, means that it exists. Zero and negative numbers are turned away first
  // because kill() takes them to mean groups of processes.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) {
    return std::nullopt;
  }
  PortHolder holder{pid, {}};
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  // If the name cannot be read, `program` stays empty and holderText() falls back to the number.
  std::getline(comm, holder.program);
  return holder;
}

std::optional<PortHolder> findLockHolder(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  char node[64];
  // Spelled as /proc/locks does, so that the two compare as text: device numbers in hexadecimal
  // with at least two digits, the inode in decimal. Major 0, minor 5 and inode 87 give "00:05:87".
  std::snprintf(node, sizeof node, "%02x:%02x:%llu", major(status.st_dev), minor(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; a waiter's line has "->" after the number.
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind;
    // A waiter wants the lock but does not hold it, so it must not be named as the holder.
    if (kind == "->") {
      continue;
    }
    fields >> mode >> access >> pid >> where;
    // Only FLOCK entries matter, since that is the kind of lock checkPortAccess() tries to take.
    // The number is that of the process that took the lock; if it has ended while a child keeps
    // the descriptor open, runningProcess() gives nothing.
    if (kind == "FLOCK" && where == node) {
      if (const auto holder = parsePid(pid)) {
        return runningProcess(*holder);
      }
    }
  }
  return std::nullopt;
}

namespace {

// What identifies the node behind a descriptor: the same file, or, for a device outside a
// pseudo-terminal file system, the same device under another node (one in a container's /dev).
// Pseudo-terminals of two such file systems (the host's, a container's) share numbers, not lines.
struct NodeIdentity {
  dev_t fileSystem = 0;
  ino_t inode = 0;
  std::optional<dev_t> device;

  static std::optional<NodeIdentity> of(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
      return std::nullopt;
    }
    NodeIdentity identity{status.st_dev, status.st_ino, std::nullopt};
    struct statfs fileSystem {};
    constexpr auto kPseudoTerminals = 0x1cd1;  // devpts
    if (S_ISCHR(status.st_mode) &&
        (statfs(path.c_str(), &fileSystem) != 0 || fileSystem.f_type != kPseudoTerminals)) {
      // Left empty for a pseudo-terminal, so that sameAs() then accepts only the same inode on the
      // same file system.
      identity.device = status.st_rdev;
    }
    return identity;
  }

  bool sameAs(const struct stat& status) const {
    return (status.st_dev == fileSystem && status.st_ino == inode) ||
           (device && S_ISCHR(status.st_mode) && status.st_rdev == *device);
  }
};

}  // namespace

namespace {

// How one process has a node open.
struct OpenedBy {
  bool reads = false;
  bool writes = false;
};

// How the process whose /proc folder is `process` has the node open; nothing when /proc does not
// let this one look (`hidden` then says whether that was for want of permission).
std::optional<OpenedBy> openedBy(const std::filesystem::path& process, const std::string& target,
                                 const NodeIdentity& identity, bool& hidden) {
  std::error_code unreadable;
  std::filesystem::directory_iterator descriptors(process / "fd", unreadable);
  if (unreadable) {
    // A process that has just ended says ENOENT; one of another user's, EACCES.
    hidden = unreadable.value() == EACCES;
    return std::nullopt;
  }
  // From here on an answer is returned even if both fields stay false: it means the process was
  // looked at and does not have the node open, unlike the empty result above.
  OpenedBy opened;
  for (const auto& fd : descriptors) {
    // Only nodes are looked at more closely: a stat of another file could wait on a network
    // file system. A node since removed ("/dev/pts/5 (deleted)": a pseudo-terminal whose number
    // has gone to a new one) is another line, though it may stat alike.
    std::error_code gone;
    const std::string name = std::filesystem::read_symlink(fd.path(), gone).string();
    struct stat status {};
    if (gone || (name != target && !name.starts_with("/dev/")) || name.ends_with(" (deleted)") ||
        stat(fd.path().c_str(), &status) != 0 || !identity.sameAs(status)) {
      continue;
    }
    // "flags:\t0100002": the access mode is in the low bits, in octal. Unread, it may read.
    std::ifstream info(process / "fdinfo" / fd.path().filename());
    std::string field;
    std::string flags;
    // Assumed when the flags cannot be read, so that the process counts as a reader and is not
    // overlooked.
    int accessMode = O_RDWR;
    while (info >> field >> flags) {
      if (field == "flags:") {
        // For "0100002" the octal value masked with O_ACCMODE is 2, which is O_RDWR. Only O_WRONLY
        // counts as writing; read-only and read-write both count as reading, since either can take
        // bytes from the port.
        accessMode = static_cast<int>(std::strtol(flags.c_str(), nullptr, 8)) & O_ACCMODE;
        break;
      }
    }
    (accessMode == O_WRONLY ? opened.writes : opened.reads) = true;
  }
  return opened;
}

// Whether /proc leaves other users' processes out of its listing altogether (mounted with
// hidepid=invisible), which for this process means programs it cannot see.
bool procHidesOtherUsers() {
  // The hidepid option does not hide anything from root.
  if (geteuid() == 0) {
    return false;
  }
  // "26 32 0:24 / /proc rw,relatime - proc proc rw,hidepid=invisible"; the last of them is the
  // one on top.
  bool hides = false;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    // The number of optional fields before the " - " varies, so the type and the options are read
    // from after it and not by counting from the start.
    const std::size_t separator = line.find(" - ");
    if (mountPoint != "/proc" || separator == std::string::npos) {
      continue;
    }
    std::istringstream after(line.substr(separator + 3));
    std::string type, source, options;
    after >> type >> source >> options;
    // Assigned rather than combined with the earlier value, so that a later mount on /proc
    // overrides those beneath it. The option may be written as a word or as the number 2.
    hides = type == "proc" && (options.find("hidepid=invisible") != std::string::npos ||
                               options.find("hidepid=2") != std::string::npos);
  }
  return hides;
}

}  // namespace

// Sorts the other processes that have the port open into readers and writers; one that does both
// appears among the readers only. `othersHidden` is set when /proc leaves processes out or refuses
// a look into one, and then empty lists do not prove that nobody has the port open.
PortOpeners findPortOpeners(const std::string& path) {
  const std::string target = resolved(path);
  const pid_t self = getpid();
  PortOpeners openers;
  const auto identity = NodeIdentity::of(target);
  if (!identity) {
    return openers;
  }
  openers.othersHidden = procHidesOtherUsers();
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const auto pid = parsePid(process.path().filename().string());
    // This process is left out, so its own descriptors on the port do not count as someone else's.
    if (!pid || *pid == self) {
      continue;
    }
    bool hidden = false;
    const auto opened = openedBy(process.path(), target, *identity, hidden);
    openers.othersHidden = openers.othersHidden || hidden;
    if (opened && (opened->reads || opened->writes)) {
      // Asked again because the process may have ended since its descriptors were read.
      if (auto holder = runningProcess(*pid)) {
        (opened->reads ? openers.readers : openers.writers).push_back(std::move(*holder));
      }
    }
  }
  return openers;
}

// Gives three answers: true, false, and nothing when the path cannot be examined or /proc does not
// let this process look. Callers must not take the last for false.
std::optional<bool> processHasPortOpen(pid_t pid, const std::string& path) {
  const std::string target = resolved(path);
  const auto identity = NodeIdentity::of(target);
  bool hidden = false;
  const auto opened =
      identity ? openedBy("/proc/" + std::to_string(pid), target, *identity, hidden) : std::nullopt;
  if (!opened) {
    return std::nullopt;
  }
  return opened->reads || opened->writes;
}

// Prefers a reader, since that is the kind that takes replies, and names a writer only when there
// is no reader.
std::optional<PortHolder> findProgramWithPortOpen(const std::string& path) {
  PortOpeners openers = findPortOpeners(path);
  if (!openers.readers.empty()) {
    return std::move(openers.readers.front());
  }
  if (!openers.writers.empty()) {
    return std::move(openers.writers.front());
  }
  return std::nullopt;
}

std::string hiddenProgramsNote(const std::string& path) {
  return "Another user's program that has the port open would take the replies, and only root may "
         "see those: `sudo fuser -v " +
         path + "` names any.";
}

// Builds one line that starts with "host: " and ends with a line end. checkPortAccess() cuts off
// both and hostReason() searches for the prefix, so a change to either end has to be made there
// too.
std::string describeOpenFailure(const std::string& path, int error) {
  std::string text = "host: cannot open " + path + ": " + systemReason(error) + ". ";
  switch (error) {
    case EACCES:
    case EPERM: {
      // A link's own permissions say nothing: those of the node behind it count.
      const std::string node = resolved(path);
      if (node != path) {
        text += path + " leads to " + node + ". ";
      }
      // EACCES goes on to the permission advice even under a service, as only EPERM points to the
      // device allow list.
      if (const auto unit = serviceUnit(); error == EPERM && unit) {
        text += deviceAllowAdvice(path, *unit);
      } else if (const auto facts = readPortPermissions(path)) {
        text += permissionAdvice(node, *facts);
      } else {
        // If even stat fails, the node's own permissions are unknown and a folder above it is the
        // likely obstacle.
        text += "A folder on the way may keep you out: `namei -l " + path +
                "` shows the permissions of each folder and link up to the device.";
      }
      break;
    }
    case ENOENT:
    case ENODEV:
    case ENXIO:
      text += "Is the device plugged in, and is the path right?";
      break;
    case EBUSY:
      // Turns the closing ". " into ": ", so the text runs on as "cannot open ...: in use by ...".
      text.replace(text.size() - 2, 2, ": ");
      text += describeHold(PortHold{HoldKind::kExclusive, findProgramWithPortOpen(path), {}});
      break;
    default:
      // No advice follows here, so the ". " is taken off and the text ends with the system's
      // reason.
      text.erase(text.size() - 2);
      break;
  }
  return text + "\n";
}

// Returns the first line of `log` that begins with "host: ", without that mark: "other\nhost:
// cannot open\n" gives "cannot open". A mark in the middle of a line does not count, and without a
// match the result is empty.
std::string hostReason(std::string_view log) {
  constexpr std::string_view kMark = "host: ";
  for (std::size_t start = 0; start < log.size();) {
    // The last line may lack a line end; find() then gives npos, which min() brings back to the
    // size of the log.
    const std::size_t end = std::min(log.find('\n', start), log.size());
    if (log.substr(start, end - start).starts_with(kMark)) {
      return std::string(log.substr(start + kMark.size(), end - start - kMark.size()));
    }
    start = end + 1;
  }
  return "";
}

// Leaves `status` as PortAccess starts it when nothing stands in the way. The port is not kept
// open or locked, so whoever goes on to use it must open and lock it anew and be ready for that to
// fail.
PortAccess checkPortAccess(const std::string& path) {
  using Status = PortAccess::Status;
  PortAccess access;
  const std::string lockFile = lockFilePath(path);
  // Comes before the open, so a port that another program has claimed by lock file is not touched
  // at all.
  if (auto owner = lockFileOwner(lockFile, path)) {
    access.status = Status::kBusy;
    access.hold = PortHold{HoldKind::kLockFile, std::move(owner), lockFile};
    access.message = describeHold(*access.hold);
    return access;
  }
  // O_NONBLOCK keeps the open from waiting for a carrier signal, O_NOCTTY keeps the port from
  // becoming this process's controlling terminal, and O_CLOEXEC keeps it from programs started
  // meanwhile.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because the calls that build the message can change errno.
    const int error = errno;
    std::string message = describeOpenFailure(path, error);
    // `message` stands alone here, so the prefix and the line end made for the log are removed.
    message.erase(0, std::string_view("host: ").size());
    message.pop_back();
    access.message = std::move(message);
    switch (error) {
      case EACCES:
      case EPERM:
        access.status = Status::kNoPermission;
        break;
      case ENOENT:
      case ENODEV:
      case ENXIO:
        access.status = Status::kMissing;
        break;
      case EBUSY:
        access.status = Status::kBusy;
        // Searches again, because describeOpenFailure() returns only text and the caller also gets
        // the hold as data.
        access.hold = PortHold{HoldKind::kExclusive, findProgramWithPortOpen(path), {}};
        break;
      case EISDIR:
        access.status = Status::kNotAPort;
        // Replaces the general message, which would only repeat the system's reason.
        access.message = path + " is a directory, not a serial port.";
        break;
      default:
        access.status = Status::kFailed;
        break;
    }
    return access;
  }
  if (isatty(fd) == 0) {
    close(fd);
    access.status = Status::kNotAPort;
    access.message = path + " is not a serial port (it is no terminal device).";
    return access;
  }
  // Taken only as a test. With LOCK_NB a lock held elsewhere makes the call fail at once instead
  // of waiting.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    access.status = Status::kBusy;
    access.hold = PortHold{HoldKind::kFileLock, findLockHolder(path), {}};
    access.message = describeHold(*access.hold);
    return access;
  }
  // Closing the descriptor also gives up the test lock.
  close(fd);
  PortOpeners openers = findPortOpeners(path);
  // A program that opened the port without locking it passes the test above, so it is looked for
  // here. Programs that only write do not make the port busy, because they take no replies.
  if (!openers.readers.empty()) {
    access.status = Status::kBusy;
    access.hold = PortHold{HoldKind::kReading, std::move(openers.readers.front()), {}};
    access.message = describeHold(*access.hold);
  }
  // Passed on even when no reader was found, so that the caller can tell "nobody" from "nobody
  // visible". The earlier returns do not get this far and leave it unset.
  access.othersHidden = openers.othersHidden;
  return access;
}

}  // namespace spcball::host
