#include "host/port_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace spcball::host {
namespace {

// How long a lock file's writer may take to open its port.
constexpr std::time_t kFreshLockSeconds = 5;

std::mutex gHeldMutex;
// The lock file each open port descriptor of this process holds.
std::map<int, std::string> gHeldLockFiles;

std::string resolved(const std::string& path) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::canonical(path, error);
  return error ? path : target.string();
}

std::optional<pid_t> readLockFilePid(const std::string& lockFile) {
  std::ifstream file(lockFile);
  if (!file) {
    return std::nullopt;
  }
  std::string text;
  std::getline(file, text);
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    return std::nullopt;
  }
  pid_t pid = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data() + first, end, pid);
  if (error != std::errc{} || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// Writes this process's lock file in one step: a file of its own first, then a hard link under
// the lock's name, which fails when another process got there first.
enum class Created { kCreated, kTaken, kUnwritable };

Created createLockFile(const std::string& lockFile) {
  const std::string scratch = lockFile + "." + std::to_string(getpid());
  const int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Created::kUnwritable;
  }
  // Other serial programs read whose lock it is, so the umask (the service's 0077) must not make
  // it private.
  fchmod(fd, 0644);
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
  const bool written = write(fd, text, static_cast<std::size_t>(length)) == length;
  close(fd);
  Created result = Created::kUnwritable;
  if (written) {
    if (link(scratch.c_str(), lockFile.c_str()) == 0) {
      result = Created::kCreated;
    } else if (errno == EEXIST) {
      result = Created::kTaken;
    }
  }
  unlink(scratch.c_str());
  return result;
}

// Takes the lock file, or tells who holds it. A stale file is removed and the lock tried again,
// once: a second stale file means another process is cleaning up at the same time.
bool takeLockFile(const std::string& lockFile, const std::string& path, PortHold& hold,
                  bool& created) {
  created = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    switch (createLockFile(lockFile)) {
      case Created::kCreated:
        created = true;
        return true;
      case Created::kUnwritable:
        return true;
      case Created::kTaken:
        break;
    }
    if (auto owner = lockFileOwner(lockFile, path)) {
      hold = PortHold{HoldKind::kLockFile, std::move(owner), lockFile};
      return false;
    }
    unlink(lockFile.c_str());
  }
  return true;
}

void removeOwnLockFile(const std::string& lockFile) {
  if (readLockFilePid(lockFile) == getpid()) {
    unlink(lockFile.c_str());
  }
}

}  // namespace

std::string lockFilePath(const std::string& path, const std::string& directory) {
  std::string name = resolved(path);
  constexpr std::string_view kDevices = "/dev/";
  if (name.starts_with(kDevices)) {
    name.erase(0, kDevices.size());
  } else {
    name = std::filesystem::path(name).filename().string();
  }
  for (char& c : name) {
    if (c == '/') {
      c = '_';
    }
  }
  return directory + "/LCK.." + name;
}

std::optional<PortHolder> lockFileOwner(const std::string& lockFile, const std::string& path) {
  const std::optional<pid_t> pid = readLockFilePid(lockFile);
  if (!pid) {
    return std::nullopt;
  }
  std::optional<PortHolder> owner = runningProcess(*pid);
  if (!owner || *pid == getpid() || processHasPortOpen(*pid, path).value_or(true)) {
    return owner;
  }
  // A program writes its lock file just before it opens the port: a fresh file is its own.
  struct stat status {};
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (stat(lockFile.c_str(), &status) == 0 && now - status.st_mtime < kFreshLockSeconds) {
    return owner;
  }
  return std::nullopt;
}

bool lockPort(int fd, const std::string& path, PortHold& hold, const std::string& directory) {
  // Named after the node the descriptor was opened on, not after what `path` leads to now: a
  // link such as /dev/serial/by-id/... may have been pointed elsewhere since the open.
  std::error_code error;
  const std::filesystem::path opened =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  const std::string node = !error && opened.is_absolute() ? opened.string() : path;
  const std::string lockFile = lockFilePath(node, directory);
  bool created = false;
  if (!takeLockFile(lockFile, node, hold, created)) {
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (created) {
      unlink(lockFile.c_str());
    }
    hold = PortHold{HoldKind::kFileLock, findLockHolder(path), {}};
    return false;
  }
  if (created) {
    std::lock_guard lock(gHeldMutex);
    gHeldLockFiles[fd] = lockFile;
  }
  return true;
}

void unlockPort(int fd) {
  flock(fd, LOCK_UN);
  std::string lockFile;
  {
    std::lock_guard lock(gHeldMutex);
    const auto held = gHeldLockFiles.find(fd);
    if (held == gHeldLockFiles.end()) {
      return;
    }
    lockFile = held->second;
    gHeldLockFiles.erase(held);
  }
  removeOwnLockFile(lockFile);
}

}  // namespace spcball::host
