/*
 * Checks what the user is told when a port cannot be used, and the locks that keep two programs
 * off one port. The advice tests feed chosen permissions, holds and error numbers to the text
 * functions; the lock tests use a pseudo-terminal and a lock folder of their own. A lock has two
 * parts, a file that names the holder's pid and a flock on the open descriptor. The port check and
 * the serial port's open also look for programs that read the port without a lock. Locks are
 * released with unlockPort before the descriptor is closed.
 */
#include "host/port_access.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/port_lock.h"
#include "host/serial_port.h"
#include "host/temporary_path.h"
#include "tests/host/captured_log.h"
#include "tests/host/pseudo_terminal.h"
#include "tests/support/temporary_file.h"

namespace spcball::host {
namespace {

using ::testing::AllOf;
using testing::CapturedLog;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PseudoTerminal;

// Another program that holds `path` open, as `sleep 60 <PATH` (for reading) or `sleep 60 >PATH`
// (for writing only) would, until it goes.
class OtherProgram {
 public:
  OtherProgram(const std::string& path, int accessMode) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens the path, as its descriptor 3, so this test program does not itself become a
    // holder of it. O_NOCTTY keeps a terminal from becoming the child's controlling one.
    posix_spawn_file_actions_addopen(&actions, 3, path.c_str(), accessMode | O_NOCTTY, 0);
    char sleep[] = "sleep";
    char seconds[] = "60";
    char* arguments[] = {sleep, seconds, nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "sleep", &actions, nullptr, arguments, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Until its descriptor shows in /proc, after the exec.
    const auto execed = [&] {
      // Until the exec the new process can still show this test's name, so the name "sleep" is
      // what tells that the file actions, which run before the exec, are done.
      const auto process = runningProcess(pid_);
      return process && process->program == "sleep";
    };
    // Waits at most 1000 times 10 ms, about ten seconds, and then goes on without a failure of its
    // own.
    for (int tries = 0; tries < 1000 && !execed(); ++tries) {
      usleep(10'000);
    }
  }
  // Killing closes the child's descriptor, and waiting reaps it, so neither the hold on the path
  // nor a zombie with this pid outlives the object.
  ~OtherProgram() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same pid a second time, when the number may already be another
  // process's.
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The name /proc gives this test program.
std::string ownProgram() {
  // The kernel cuts this name to 15 characters, so a long test binary's name is compared here in
  // the same cut form that a lookup through /proc gives.
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// `says` lists pieces the advice must contain and `neverSays` pieces it must not, such as a
// usermod command that would not help.
struct PermissionCase {
  const char* situation;
  PortPermissions facts;
  std::vector<std::string> says;
  std::vector<std::string> neverSays;
};

// Describes a character device as seen by user 1000, who owns none of the nodes in the cases. The
// group flags are left as they start, for the two helpers below to set.
PortPermissions node(const char* owner, uid_t ownerUid, const char* group, gid_t gid, mode_t mode) {
  PortPermissions facts;
  facts.ownerName = owner;
  facts.ownerUid = ownerUid;
  facts.groupName = group;
  facts.groupGid = gid;
  facts.mode = S_IFCHR | mode;
  facts.userUid = 1000;
  facts.kernelName = "ttyUSB0";
  return facts;
}

// The group's list already names the user, but a running session keeps the groups it got at login,
// so userHasGroup stays as it was.
PortPermissions joinedSinceLogin(PortPermissions facts) {
  facts.userListedInGroup = true;
  return facts;
}

// Gives the user's process the node's group; the owner and the user's uid stay as they were.
PortPermissions owning(PortPermissions facts) {
  facts.userHasGroup = true;
  return facts;
}

TEST(PermissionAdvice, FollowsTheNodesOwnerGroupAndMode) {
  // Joining a group is advised only where that helps: the group needs both read and write, so 0660
  // with dialout qualifies and 0640 does not, and root's group is ruled out even with 0660. Where
  // the permissions already let the user in, the advice turns to what a mode does not show, such
  // as access lists.
  const std::vector<PermissionCase> cases = {
      {"a group port the user is not in",
       node("root", 0, "dialout", 20, 0660),
       {"open to the group 'dialout'", "(crw-rw---- root dialout)",
        "sudo usermod -aG dialout $USER", "log out and in again"},
       {"udev"}},
      {"a group port joined since logging in",
       joinedSinceLogin(node("root", 0, "dialout", 20, 0660)),
       {"joined since you logged in", "log out and in again", "newgrp dialout"},
       {"usermod"}},
      {"a port only root may open",
       node("root", 0, "root", 0, 0600),
       {"Only root may open /dev/ttyUSB0 (crw------- root root)", "run as root (sudo)",
        "KERNEL==\"ttyUSB0\", GROUP=\"dialout\", MODE=\"0660\"", "/etc/udev/rules.d/"},
       {"usermod"}},
      {"root's group is no group to join",
       node("root", 0, "root", 0, 0660),
       {"Only root may open", "udev rule"},
       {"usermod -aG root"}},
      {"a group that may only read",
       node("root", 0, "dialout", 20, 0640),
       {"Only root may open", "(crw-r----- root dialout)"},
       {"usermod"}},
      {"another user's port",
       node("alice", 1001, "tty", 5, 0620),
       {"belongs to the user 'alice'", "run as alice or root", "udev rule"},
       {"usermod"}},
      {"permissions that let the user in",
       owning(node("root", 0, "dialout", 20, 0660)),
       {"let you in, yet the system refused", "getfacl /dev/ttyUSB0"},
       {"usermod", "udev"}},
  };
  for (const PermissionCase& c : cases) {
    const std::string advice = permissionAdvice("/dev/ttyUSB0", c.facts);
    for (const std::string& part : c.says) {
      EXPECT_THAT(advice, HasSubstr(part)) << c.situation;
    }
    for (const std::string& part : c.neverSays) {
      EXPECT_THAT(advice, Not(HasSubstr(part))) << c.situation;
    }
  }
}

TEST(DescribeHold, NamesTheHolderAndHowItHoldsThePort) {
  const PortHolder minicom{1234, "minicom"};
  // The holder may be known in full, by pid alone or not at all: an empty name gives "process 77",
  // and no holder gives "another program".
  const struct {
    PortHold hold;
    std::string says;
  } cases[] = {
      {{HoldKind::kLockFile, minicom, "/run/lock/LCK..ttyUSB0"},
       "in use by minicom (pid 1234), whose lock file is /run/lock/LCK..ttyUSB0"},
      {{HoldKind::kLockFile, PortHolder{77, ""}, "/run/lock/LCK..ttyUSB0"},
       "in use by process 77, whose lock file"},
      {{HoldKind::kFileLock, minicom, {}}, "in use by minicom (pid 1234), which holds a lock"},
      {{HoldKind::kFileLock, std::nullopt, {}}, "in use by another program, which holds a lock"},
      {{HoldKind::kExclusive, minicom, {}}, "minicom (pid 1234), which has it open in exclusive"},
      {{HoldKind::kExclusive, std::nullopt, {}}, "another program, which has it open in exclusive"},
      {{HoldKind::kReading, PortHolder{99, "cat"}, {}},
       "in use by cat (pid 99), which has it open without a lock and would take the Spaceball's "
       "replies"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(describeHold(c.hold),
                AllOf(HasSubstr(c.says), HasSubstr("Stop that program, or choose another port.")));
  }
}

TEST(DescribeOpenFailure, GivesAdviceForTheCommonCauses) {
  EXPECT_EQ(describeOpenFailure("/dev/ttyUSB9", ENOENT),
            "host: cannot open /dev/ttyUSB9: No such file or directory. Is the device plugged in, "
            "and is the path right?\n");
  // An error number alone names no holder, so EBUSY is put down to exclusive mode and to "another
  // program".
  EXPECT_THAT(describeOpenFailure("/dev/ttyUSB9", EBUSY),
              HasSubstr("cannot open /dev/ttyUSB9: Device or resource busy: in use by another "
                        "program, which has it open in exclusive mode"));
  // Compared whole, to show that an error without a known remedy gets no advice after the system's
  // text.
  EXPECT_EQ(describeOpenFailure("/dev/ttyUSB9", EIO),
            "host: cannot open /dev/ttyUSB9: Input/output error\n");
  // A node that can be examined gets advice from its own permissions.
  EXPECT_THAT(describeOpenFailure("/dev/null", EACCES),
              HasSubstr("(crw-rw-rw- root root) let you in, yet the system refused"));
  // Through a link, the advice is about the node behind it.
  std::string folder = temporaryPattern("spcball-link");
  // mkdtemp writes the name it made over the pattern in place, so from here on `folder` is the
  // real path.
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string link = folder + "/spaceball";
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  EXPECT_THAT(describeOpenFailure(link, EACCES),
              AllOf(HasSubstr(link + " leads to /dev/null. "), HasSubstr("(getfacl /dev/null)")));
  // With the folder gone the same path can no longer be examined, which the last expectation
  // needs.
  std::filesystem::remove_all(folder);
  // A node that cannot be looked at hides behind a folder on its way.
  EXPECT_THAT(describeOpenFailure(folder + "/spaceball", EACCES),
              HasSubstr("`namei -l " + folder + "/spaceball` shows the permissions of each"));
}

// Under a service, EPERM is the unit's device allow list speaking; EACCES and EPERM elsewhere stay
// questions of the node's permissions.
TEST(DescribeOpenFailure, UnderAServiceEpermPointsToTheUnitsDeviceAllowList) {
  const char* deviceAllowList = "(its DeviceAllow= lines) refused /dev/null";
  struct Case {
    bool underService;
    int error;
    bool pointsToTheUnit;
  };
  for (const Case c :
       {Case{true, EPERM, true}, Case{true, EACCES, false}, Case{false, EPERM, false}}) {
    // systemd sets INVOCATION_ID for the processes of a unit. Cases outside a service clear it, so
    // the test gives the same result when it is itself run under one, and it is cleared again
    // after each call because the environment belongs to the whole process.
    if (c.underService) {
      ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    } else {
      ::unsetenv("INVOCATION_ID");
    }
    const std::string text = describeOpenFailure("/dev/null", c.error);
    ::unsetenv("INVOCATION_ID");
    if (c.pointsToTheUnit) {
      EXPECT_THAT(text, AllOf(HasSubstr(deviceAllowList), HasSubstr("systemctl edit "),
                              HasSubstr("\"[Service]\" and \"DeviceAllow=/dev/null rw\""),
                              HasSubstr("\"DeviceAllow=char-mem rw\" for every port of its driver"),
                              HasSubstr("systemctl restart ")));
    } else {
      EXPECT_THAT(text, AllOf(Not(HasSubstr(deviceAllowList)),
                              HasSubstr("(crw-rw-rw- root root) let you in")));
    }
  }
}

TEST(SymbolicMode, ReadsAsLsShowsIt) {
  // 0660 is 6, 6, 0: read (4) and write (2) for owner and group, nothing for others. The leading
  // letter comes from the file type bits.
  EXPECT_EQ(symbolicMode(S_IFCHR | 0660), "crw-rw----");
  EXPECT_EQ(symbolicMode(S_IFREG | 0755), "-rwxr-xr-x");
  EXPECT_EQ(symbolicMode(S_IFDIR | 0), "d---------");
}

// Gives each test a new pseudo-terminal and an empty lock folder, so no test needs the system's
// lock folder or meets another's lock files.
class LockDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = temporaryPattern("spcball-locks");
    ASSERT_NE(mkdtemp(path.data()), nullptr);
    directory_ = path;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Each call makes an open file description of its own. A flock belongs to that description, so
  // two of these conflict within one process just as two programs would. The caller closes the
  // descriptor.
  int openLine() {
    const int fd = open(line_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }
  std::string lockFile() const { return lockFilePath(line_.slavePath(), directory_); }

  PseudoTerminal line_;
  std::string directory_;
};

TEST_F(LockDirectory, LockFileNamesTheNodeBehindLinks) {
  const std::string link = directory_ + "/by-id-spaceball";
  std::filesystem::create_symlink(line_.slavePath(), link);
  // The part of the path below /dev names the lock file, with its slash replaced: /dev/pts/5 gives
  // pts/5 and so LCK..pts_5.
  const std::string pts = line_.slavePath().substr(std::string("/dev/").size());
  EXPECT_EQ(lockFilePath(link, directory_),
            directory_ + "/LCK.." + std::string(pts).replace(pts.find('/'), 1, "_"));
  EXPECT_EQ(lockFilePath("/dev/ttyUSB7", "/run/lock"), "/run/lock/LCK..ttyUSB7");
  // Outside /dev only the last part of the path is used.
  EXPECT_EQ(lockFilePath("/srv/ports/spaceball", "/run/lock"), "/run/lock/LCK..spaceball");
}

// A link re-pointed between the open and the lock (a by-id name after re-plugging) must not
// leave the opened port's lock under another port's name.
TEST_F(LockDirectory, TheLockIsForTheNodeOpenedThoughItsLinkHasMovedOn) {
  const std::string link = directory_ + "/by-id-spaceball";
  std::filesystem::create_symlink(line_.slavePath(), link);
  // The open follows the link once, so fd stays on line_ when the link is moved to the other
  // terminal below. The lock's name must therefore come from the descriptor; one worked out from
  // `link` would block the wrong port.
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  PseudoTerminal other;
  std::filesystem::remove(link);
  std::filesystem::create_symlink(other.slavePath(), link);
  PortHold hold;
  ASSERT_TRUE(lockPort(fd, link, hold, directory_));
  EXPECT_TRUE(std::filesystem::exists(lockFile()));
  EXPECT_FALSE(std::filesystem::exists(lockFilePath(other.slavePath(), directory_)));
  // Only the descriptor is given, so the lock file removed has to be the one made for it, wherever
  // the link leads by now.
  unlockPort(fd);
  EXPECT_FALSE(std::filesystem::exists(lockFile()));
  close(fd);
}

TEST_F(LockDirectory, ASecondLockIsRefusedAndNamesTheHolder) {
  const int first = openLine();
  const int second = openLine();
  PortHold hold;
  ASSERT_TRUE(lockPort(first, line_.slavePath(), hold, directory_));
  std::ifstream file(lockFile());
  std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  char expected[16];
  // The pid is right-aligned in ten characters and ends with a newline: 1234 is written as six
  // blanks, 1234 and the newline, 11 bytes in all.
  std::snprintf(expected, sizeof expected, "%10d\n", static_cast<int>(getpid()));
  EXPECT_EQ(contents, expected);

  ASSERT_FALSE(lockPort(second, line_.slavePath(), hold, directory_));
  EXPECT_EQ(hold.kind, HoldKind::kLockFile);
  EXPECT_EQ(hold.lockFile, lockFile());
  // Both descriptors are this program's, so the refusal names the test itself. A lock file with
  // the caller's own pid is no licence to lock again through another descriptor.
  EXPECT_EQ(hold.holder, (PortHolder{getpid(), ownProgram()}));

  unlockPort(first);
  EXPECT_FALSE(std::filesystem::exists(lockFile()));
  // The descriptor refused above can take the lock now, so the refusal left nothing behind that
  // stands in its way.
  EXPECT_TRUE(lockPort(second, line_.slavePath(), hold, directory_));
  unlockPort(second);
  close(first);
  close(second);
}

TEST_F(LockDirectory, OtherProgramsMayReadTheLockFileWhateverTheUmask) {
  // With this mask a file created with 0644 ends up as 0600, which other users' programs could not
  // read, so the mode has to hold in spite of it. The mask belongs to the whole process and is put
  // back before the first assertion that could leave the test.
  const mode_t previous = umask(0077);
  const int fd = openLine();
  PortHold hold;
  const bool locked = lockPort(fd, line_.slavePath(), hold, directory_);
  umask(previous);
  ASSERT_TRUE(locked);
  struct stat status {};
  ASSERT_EQ(stat(lockFile().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  unlockPort(fd);
  close(fd);
}

// Stale: the process has gone, or one runs under its number without the port open (a killed
// program's number given to another). A file just written is its writer's, who opens next.
TEST_F(LockDirectory, AStaleLockFileIsReplaced) {
  // The child ends at once and is reaped, which leaves a pid that belonged to a real process and
  // now has none. _exit keeps the child from running the test program's exit handlers and flushing
  // its copied output buffers.
  const pid_t child = fork();
  if (child == 0) {
    _exit(0);
  }
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  // A live process that holds /dev/null and not the port, standing for a program that was given a
  // dead holder's number.
  const OtherProgram unrelated("/dev/null", O_RDONLY);
  const struct {
    const char* situation;
    pid_t pid;
    std::chrono::seconds age;
    bool stale;
  } cases[] = {
      {"its process has gone", child, std::chrono::seconds(0), true},
      {"a process without the port, a minute on", unrelated.pid(), std::chrono::minutes(1), true},
      {"a process without the port, just written", unrelated.pid(), std::chrono::seconds(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // time is changed. Five blanks rather than a width of ten also show that the pid is read
    // whatever its padding.
    std::ofstream(lockFile()) << "     " << c.pid << "\n";
    const auto written = std::filesystem::last_write_time(lockFile());
    // Setting the file's time back makes it a minute old without waiting. Age decides only between
    // the two cases with a live process; the vanished one is stale at age zero.
    std::filesystem::last_write_time(lockFile(), written - c.age);
    const int fd = openLine();
    PortHold hold;
    EXPECT_EQ(lockPort(fd, line_.slavePath(), hold, directory_), c.stale);
    if (c.stale) {
      EXPECT_EQ(lockFileOwner(lockFile(), line_.slavePath()), (PortHolder{getpid(), ownProgram()}));
      unlockPort(fd);
    } else {
      // The writer of a fresh file is named as the holder though it does not have the port open,
      // since it may be about to open it.
      EXPECT_EQ(hold.holder, (PortHolder{unrelated.pid(), "sleep"}));
      std::filesystem::remove(lockFile());
    }
    close(fd);
  }
}

TEST_F(LockDirectory, WithoutALockFileTheFlockStillHolds) {
  // A folder that does not exist stops the lock file from being made even for root, whom a
  // folder's mode bits would not stop.
  const std::string unwritable = directory_ + "/missing";
  const int first = openLine();
  const int second = openLine();
  PortHold hold;
  ASSERT_TRUE(lockPort(first, line_.slavePath(), hold, unwritable));
  ASSERT_FALSE(lockPort(second, line_.slavePath(), hold, unwritable));
  EXPECT_EQ(hold.kind, HoldKind::kFileLock);
  // A refused flock tells only that someone holds it, and there is no lock file to read, so the
  // holder has to be found in another way.
  EXPECT_EQ(hold.holder, (PortHolder{getpid(), ownProgram()}));
  unlockPort(first);
  close(first);
  close(second);
}

TEST(CheckPortAccess, TellsWhatKeepsAPortFromUse) {
  using Status = PortAccess::Status;
  PseudoTerminal line;
  EXPECT_EQ(checkPortAccess(line.slavePath()).status, Status::kUsable);

  spcball::testing::TemporaryFile file("not a port");
  const PortAccess regular = checkPortAccess(file.path());
  EXPECT_EQ(regular.status, Status::kNotAPort);
  EXPECT_THAT(regular.message, HasSubstr("is not a serial port"));
  // A folder is refused like a regular file: both exist and neither is a terminal.
  EXPECT_EQ(checkPortAccess(temporaryDirectory()).status, Status::kNotAPort);

  const PortAccess missing = checkPortAccess("/dev/spcball-no-such-port");
  EXPECT_EQ(missing.status, Status::kMissing);
  EXPECT_THAT(missing.message, HasSubstr("Is the device plugged in"));

  // This program plays the holder, with a flock and no lock file. Closing the descriptor further
  // down drops the flock, which the reader cases need, or they would meet this hold first.
  const int holder = open(line.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  const PortAccess busy = checkPortAccess(line.slavePath());
  EXPECT_EQ(busy.status, Status::kBusy);
  ASSERT_TRUE(busy.hold.has_value());
  EXPECT_EQ(busy.hold->holder, (PortHolder{getpid(), ownProgram()}));
  EXPECT_THAT(busy.message, HasSubstr("which holds a lock on it"));
  close(holder);

  // A program that reads it without a lock would take the device's replies; one that only
  // writes to it takes nothing.
  for (const int accessMode : {O_RDONLY, O_RDWR, O_WRONLY}) {
    SCOPED_TRACE(accessMode);
    // Ends with each turn of the loop, also through `continue`, so the next access mode starts
    // with the port free again.
    const OtherProgram other(line.slavePath(), accessMode);
    const PortAccess access = checkPortAccess(line.slavePath());
    if (accessMode == O_WRONLY) {
      EXPECT_EQ(access.status, Status::kUsable) << access.message;
      continue;
    }
    EXPECT_EQ(access.status, Status::kBusy);
    ASSERT_TRUE(access.hold.has_value());
    EXPECT_EQ(access.hold->kind, HoldKind::kReading);
    EXPECT_EQ(access.hold->holder, (PortHolder{other.pid(), "sleep"}));
    EXPECT_THAT(access.message, HasSubstr("in use by sleep (pid " + std::to_string(other.pid()) +
                                          "), which has it open without a lock"));
  }
}

// The serial port takes the locks, and respects another holder's also where exclusive mode does
// not stop the opener (root).
TEST(SerialPortLocks, ASecondOpenOfAHeldPortIsRefused) {
  PseudoTerminal line;
  // Makes a port that is not open, with fd at -1; a refused open must leave it that way.
  const auto portOn = [&] {
    iqPort port{};
    port.fd = -1;
    port.name = line.slavePath().c_str();
    port.settings = "8N1,9600";
    port.ops = &serialPortOps();
    return port;
  };
  iqPort first = portOn();
  iqPort second = portOn();
  ASSERT_EQ(first.ops->PortOpen(&first), 0);
  {
    // Captures the log of this open alone: the message must name both the path and the holder,
    // here the test program itself.
    CapturedLog log;
    EXPECT_EQ(second.ops->PortOpen(&second), 1);
    EXPECT_EQ(second.fd, -1);
    EXPECT_THAT(log.text(), AllOf(HasSubstr("cannot open " + line.slavePath()),
                                  HasSubstr("in use by " + ownProgram() + " (pid " +
                                            std::to_string(getpid()) + ")")));
  }
  first.ops->PortClose(&first);
  // The same port struct opens once the first is closed, so closing gives up the locks and the
  // earlier refusal left nothing in the way.
  EXPECT_EQ(second.ops->PortOpen(&second), 0);
  second.ops->PortClose(&second);

  // The reader takes no lock, so nothing but a look at who has the port open can lead to this
  // refusal. fd must be -1 again afterwards.
  const OtherProgram reader(line.slavePath(), O_RDONLY);
  CapturedLog log;
  EXPECT_EQ(first.ops->PortOpen(&first), 1);
  EXPECT_EQ(first.fd, -1);
  EXPECT_THAT(log.text(), HasSubstr("host: cannot open " + line.slavePath() + ": in use by sleep"));
}

}  // namespace
}  // namespace spcball::host
