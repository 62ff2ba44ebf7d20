/*
 * Saves a configuration file by replacing it whole, and tells beforehand whether that can work.
 * reach walks the path and leaves an open descriptor of the file's folder in a Place; every later
 * step of a save names files relative to that descriptor, so a folder renamed meanwhile does not
 * redirect it. saveFileText then writes a temporary file beside the target, reads it back, has the
 * caller check it and renames it over the target. savingProblem makes the same walk but creates
 * nothing. Failures travel as a SaveOutcome, except in readFileText, which throws.
 */
#include "tools/tune/config_saving.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace spcball::tools {
namespace {

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kNewFolderMode = 0777;  // less the umask, as mkdir(1) makes them
// As the kernel allows in one path.
constexpr int kMostLinks = 40;
constexpr int kTemporaryNameTries = 100;

bool isPermissionError(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

std::string failure(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    // The swap hands the old descriptor to `other`, whose destructor closes it.
    std::swap(fd_, other.fd_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up before closing, so the destructor does not close it a second time, and
  // reports the error a destructor would have to swallow.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// `name` in the folder at `folder` ("/" for the root folder, empty for the working folder).
std::string joined(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// The folder a file is in, open, and the file's name there.
struct Place {
  Descriptor folder;
  std::string folderPath;  // as reached, for messages: "/" or a path without a slash at its end
  std::string name;
  // When the folders below `folder` are missing (and were not to be made): the first of them.
  bool folderMissing = false;

  std::string shownFolder() const { return folderPath.empty() ? "." : folderPath; }
  std::string path() const { return joined(folderPath, name); }
};

// Root trusts only what root owns and no other user can change: another user's link, or a
// folder that user may write (and so rename things in), could lead the save to any file.
std::optional<SaveOutcome> untrusted(const struct stat& status, const std::string& path) {
  if (::geteuid() != 0) {
    return std::nullopt;
  }
  // Linux gives a link the mode bits 0777 whatever its use, so only its owner is looked at.
  const bool link = S_ISLNK(status.st_mode);
  const bool othersWrite =
      (status.st_mode & S_IWOTH) != 0 || ((status.st_mode & S_IWGRP) != 0 && status.st_gid != 0);
  std::string what;
  if (status.st_uid != 0) {
    what = std::string(link ? "a link" : "a folder") + " that " + describeUser(status.st_uid) +
           " owns";
  } else if (!link && othersWrite && (status.st_mode & S_ISVTX) == 0) {
    // A root-owned folder with mode 01777, such as /tmp, does not get here: the sticky bit stops
    // users from renaming or removing entries of others.
    what = "a folder that other users may write";
  } else {
    return std::nullopt;
  }
  return SaveOutcome{SaveOutcome::Kind::kUnsafe,
                     path + " is " + what +
                         ": run as root, tune saves through no link or folder that another user "
                         "controls; give the file itself with --config FILE"};
}

// Splits a path at its slashes, dropping empty names and single dots: /etc//./a/ gives etc and a.
// Two dots stay and are looked up like any other name, so after a link they lead to the parent of
// the folder really reached.
std::deque<std::string> namesIn(const std::string& path) {
  std::deque<std::string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start && path.compare(start, end - start, ".") != 0) {
      names.push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return names;
}

Descriptor openStart(bool absolute) {
  return Descriptor(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Follows `path` from the root folder (or the working folder) one name at a time, each opened
// relative to the last without following a link, a link's target read through the link itself,
// up to the file's folder, making the folders missing on the way when `makeFolders`. Answers
// the refusal when it cannot or must not go on.
std::optional<SaveOutcome> reach(const std::string& path, bool makeFolders, Place& place) {
  const auto refused = [](SaveOutcome::Kind kind, std::string message) {
    return std::optional(SaveOutcome{kind, std::move(message)});
  };
  if (path.empty()) {
    return refused(SaveOutcome::Kind::kFailed, "no file named");
  }
  std::deque<std::string> names = namesIn(path);
  if (names.empty()) {
    return refused(SaveOutcome::Kind::kFailed, path + " is a folder");
  }
  place.folder = openStart(path.front() == '/');
  place.folderPath = path.front() == '/' ? "/" : "";
  if (!place.folder.valid()) {
    return refused(SaveOutcome::Kind::kFailed, failure("cannot open " + path, errno));
  }
  int links = 0;
  // At the start of each round `place` is the folder reached so far and `names` is what is still
  // to be walked from there.
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    const std::string reached = joined(place.folderPath, name);
    struct stat status {};
    if (::fstatat(place.folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      if (error != ENOENT) {
        return refused(
            isPermissionError(error) ? SaveOutcome::Kind::kReadOnly : SaveOutcome::Kind::kFailed,
            failure(reached, error));
      }
      if (names.empty()) {
        place.name = name;
        return std::nullopt;  // a new file
      }
      // The name is then the first missing folder, and place.folder the nearest one that exists:
      // the one where it would have to be made.
      if (!makeFolders) {
        place.name = name;
        place.folderMissing = true;
        return std::nullopt;
      }
      // EEXIST means that another process made it first; either way the next round looks at what
      // is there now.
      if (::mkdirat(place.folder.get(), name.c_str(), kNewFolderMode) != 0 && errno != EEXIST) {
        const int error = errno;
        return refused(
            isPermissionError(error) ? SaveOutcome::Kind::kReadOnly : SaveOutcome::Kind::kFailed,
            failure("cannot make the folder " + reached, error));
      }
      names.push_front(name);  // now there: entered as any other folder
      continue;
    }
    if (S_ISLNK(status.st_mode)) {
      // Read through a descriptor of the link itself: the link checked is the link followed.
      const Descriptor link(
          ::openat(place.folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat linkStatus {};
      if (!link.valid() || ::fstat(link.get(), &linkStatus) != 0) {
        return refused(SaveOutcome::Kind::kFailed, failure("cannot open " + reached, errno));
      }
      if (auto refusal = untrusted(linkStatus, reached)) {
        return refusal;
      }
      if (++links > kMostLinks) {
        return refused(SaveOutcome::Kind::kFailed, failure(path, ELOOP));
      }
      std::string target(PATH_MAX, '\0');
      // The empty name makes Linux read the link behind the descriptor. readlink ends its text
      // with no null byte, hence the resize to `length`.
      const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
      if (length < 0) {
        return refused(SaveOutcome::Kind::kFailed,
                       failure("cannot read the link " + reached, errno));
      }
      target.resize(static_cast<std::size_t>(length));
      std::deque<std::string> through = namesIn(target);
      // The target's names go before those left. If /etc/app links to ../opt/app and x.toml is
      // left, the walk goes on from /etc with .., opt, app, x.toml.
      names.insert(names.begin(), through.begin(), through.end());
      if (target.starts_with('/')) {
        place.folder = openStart(true);
        place.folderPath = "/";
      }
      if (names.empty()) {
        return refused(SaveOutcome::Kind::kFailed, reached + " leads to a folder");
      }
      continue;
    }
    if (names.empty()) {
      // A link as the last name was followed above, so a save replaces the file behind it and the
      // link stays.
      place.name = name;
      return std::nullopt;  // the file
    }
    // O_NOFOLLOW makes this fail if a link has taken the folder's place since the fstatat; the
    // checks below use the opened folder, not its name.
    Descriptor next(
        ::openat(place.folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat folderStatus {};
    if (!next.valid() || ::fstat(next.get(), &folderStatus) != 0) {
      const int error = errno;
      return refused(
          isPermissionError(error) ? SaveOutcome::Kind::kReadOnly : SaveOutcome::Kind::kFailed,
          failure(reached, error == ELOOP ? ENOTDIR : error));
    }
    if (auto refusal = untrusted(folderStatus, reached)) {
      return refusal;
    }
    place.folder = std::move(next);
    place.folderPath = reached;
  }
  return std::nullopt;
}

// The new file, in its folder under a name of its own, removed unless it was renamed into place.
class WrittenFile {
 public:
  // Takes over `fd` but only refers to `place`, which must outlive it: the destructor unlinks
  // through its folder.
  WrittenFile(const Place& place, const std::string& name, int fd)
      : place_(place), name_(name), fd_(fd) {}
  ~WrittenFile() {
    if (!kept_) {
      ::unlinkat(place_.folder.get(), name_.c_str(), 0);
    }
  }
  WrittenFile(const WrittenFile&) = delete;
  WrittenFile& operator=(const WrittenFile&) = delete;

  std::string path() const { return joined(place_.folderPath, name_); }
  bool close() { return fd_.close(); }
  void keep() { kept_ = true; }

 private:
  const Place& place_;
  std::string name_;
  Descriptor fd_;
  bool kept_ = false;
};

std::string randomSuffix() {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    suffix += kLetters[pick(source)];
  }
  return suffix;
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(count);
  }
  return true;
}

bool readAll(int fd, std::string& text) {
  char buffer[4096];
  for (off_t offset = 0;;) {
    // pread takes its own offset: after writeAll the descriptor's position is at the end of the
    // file, where read would find nothing.
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return false;
    }
    if (count == 0) {
      return true;
    }
    text.append(buffer, static_cast<std::size_t>(count));
    offset += count;
  }
}

}  // namespace

std::string describeUser(uid_t user) {
  const passwd* entry = ::getpwuid(user);
  const std::string number = "uid " + std::to_string(user);
  // For example root (uid 0), or uid 1234 for a user without an entry. The name is copied at once,
  // as getpwuid may reuse its storage.
  return entry != nullptr ? std::string(entry->pw_name) + " (" + number + ")" : number;
}

std::optional<std::string> readFileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const int error = errno;
    if (error == ENOENT) {
      return std::nullopt;
    }
    throw std::runtime_error(failure("cannot read " + path, error));
  }
  std::ostringstream text;
  // An empty file sets the failbit of `text`, not of `file`, and so gives an empty string rather
  // than an exception.
  text << file.rdbuf();
  if (file.bad()) {
    throw std::runtime_error("cannot read " + path);
  }
  return text.str();
}

std::optional<SaveOutcome> savingProblem(const std::string& path) {
  Place place;
  if (auto refusal = reach(path, false, place)) {
    // Only a lack of permission or a refusal by `untrusted` is told in advance; other failures are
    // left for the save itself to report.
    return refusal->kind == SaveOutcome::Kind::kFailed ? std::nullopt : refusal;
  }
  struct stat status {};
  const bool exists = !place.folderMissing && ::fstatat(place.folder.get(), place.name.c_str(),
                                                        &status, AT_SYMLINK_NOFOLLOW) == 0;
  // An existing file is asked about itself; for a new one, the folder in which it or the first
  // missing folder would be made.
  if (::faccessat(place.folder.get(), exists ? place.name.c_str() : ".", W_OK, 0) == 0) {
    return std::nullopt;
  }
  const int error = errno;
  return SaveOutcome{SaveOutcome::Kind::kReadOnly,
                     failure(exists ? place.path() : place.shownFolder(), error)};
}

SaveOutcome saveFileText(
    const std::string& path, const std::string& text,
    const std::function<bool(const std::string& writtenText, std::string& why)>& check) {
  Place place;
  if (auto refusal = reach(path, true, place)) {
    return *refusal;
  }
  const int folder = place.folder.get();
  const std::string target = place.path();
  struct stat existing {};
  const bool exists = ::fstatat(folder, place.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  // A rename needs write permission on the folder, not on the file it replaces, so without this
  // test a write-protected file would be overwritten.
  if (exists && ::faccessat(folder, place.name.c_str(), W_OK, 0) != 0) {
    return {SaveOutcome::Kind::kReadOnly, failure(target, errno)};
  }
  int fd = -1;
  std::string name;
  for (int tries = 0; fd < 0 && tries < kTemporaryNameTries; ++tries) {
    // Beside the target, since a rename cannot cross file systems. O_EXCL refuses a name in use,
    // which leads to another try; mode 0600 keeps others from reading the text until the final
    // owner and mode are set.
    name = "." + place.name + ".tune-" + randomSuffix();
    fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      const int error = errno;
      return {isPermissionError(error) ? SaveOutcome::Kind::kReadOnly : SaveOutcome::Kind::kFailed,
              failure("cannot write in " + place.shownFolder(), error)};
    }
  }
  if (fd < 0) {
    return {SaveOutcome::Kind::kFailed, failure("cannot write in " + place.shownFolder(), EEXIST)};
  }
  WrittenFile written(place, name, fd);
  // Before fchmod, because a change of owner can clear the setuid and setgid bits. If the owner
  // cannot be kept, the save is given up and the old file stays.
  if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
      ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
    return {SaveOutcome::Kind::kFailed,
            failure("cannot give the new file the owner of " + target + " (uid " +
                        std::to_string(existing.st_uid) + ")",
                    errno)};
  }
  const mode_t mode = exists ? existing.st_mode & 07777 : kNewFileMode;
  if (::fchmod(fd, mode) != 0) {
    return {SaveOutcome::Kind::kFailed, failure("cannot set the mode of " + written.path(), errno)};
  }
  // On disk before the rename, so that a crash does not leave the name on a file whose contents
  // are missing.
  if (!writeAll(fd, text) || ::fsync(fd) != 0) {
    return {SaveOutcome::Kind::kFailed, failure("cannot write " + written.path(), errno)};
  }
  // Read back through its descriptor: this very file, whatever the names on the way do.
  std::string readBack;
  if (!readAll(fd, readBack)) {
    return {SaveOutcome::Kind::kFailed, failure("cannot read back " + written.path(), errno)};
  }
  std::string why;
  // The caller judges the bytes read back; its refusal leaves the target untouched and `why`
  // becomes the message.
  if (!check(readBack, why)) {
    return {SaveOutcome::Kind::kFailed, why};
  }
  // Some file systems report a write error only at close, so this comes before the rename.
  if (!written.close()) {
    return {SaveOutcome::Kind::kFailed, failure("cannot write " + written.path(), errno)};
  }
  if (::renameat(folder, name.c_str(), folder, place.name.c_str()) != 0) {
    const int error = errno;
    return {isPermissionError(error) ? SaveOutcome::Kind::kReadOnly : SaveOutcome::Kind::kFailed,
            failure("cannot replace " + target, error)};
  }
  written.keep();
  // The rename itself is on disk once the folder is.
  const Descriptor flushed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // place.folder is an O_PATH descriptor, which fsync refuses, hence the second open. A failure
  // here is ignored: the file is already in place.
  if (flushed.valid()) {
    ::fsync(flushed.get());
  }
  return {SaveOutcome::Kind::kSaved, ""};
}

}  // namespace spcball::tools
