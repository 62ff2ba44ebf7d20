#include "tools/tune/config_saving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace spcball::tools {
namespace {

constexpr mode_t kNewFileMode = 0644;

bool isPermissionError(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

std::string failure(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Closes and removes the written file unless it was renamed into place.
class WrittenFile {
 public:
  WrittenFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~WrittenFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!kept_) {
      ::unlink(path_.c_str());
    }
  }
  WrittenFile(const WrittenFile&) = delete;
  WrittenFile& operator=(const WrittenFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void keep() { kept_ = true; }

 private:
  int fd_;
  std::string path_;
  bool kept_ = false;
};

}  // namespace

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
  text << file.rdbuf();
  if (file.bad()) {
    throw std::runtime_error("cannot read " + path);
  }
  return text.str();
}

bool maySave(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  if (fs::exists(path, ignored)) {
    return ::access(path.c_str(), W_OK) == 0;
  }
  fs::path folder = fs::absolute(path, ignored).parent_path();
  while (!folder.empty() && !fs::exists(folder, ignored) && folder != folder.root_path()) {
    folder = folder.parent_path();
  }
  return ::access(folder.empty() ? "." : folder.c_str(), W_OK) == 0;
}

SaveOutcome saveFileText(
    const std::string& path, const std::string& text,
    const std::function<bool(const std::string& writtenPath, std::string& why)>& check) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const fs::path target = fs::exists(path, ignored) ? fs::canonical(path, ignored) : fs::path(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");

  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && ::access(target.c_str(), W_OK) != 0) {
    return {SaveOutcome::Kind::kReadOnly, failure(target.string(), errno)};
  }
  std::error_code madeFolder;
  fs::create_directories(folder, madeFolder);
  if (madeFolder) {
    return {isPermissionError(madeFolder.value()) ? SaveOutcome::Kind::kReadOnly
                                                  : SaveOutcome::Kind::kFailed,
            "cannot make the folder " + folder.string() + ": " + madeFolder.message()};
  }
  std::string pattern = (folder / ("." + target.filename().string() + ".tune-XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return {isPermissionError(error) ? SaveOutcome::Kind::kReadOnly : SaveOutcome::Kind::kFailed,
            failure("cannot write in " + folder.string(), error)};
  }
  WrittenFile written(fd, pattern);
  if (exists) {
    if ((existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
        ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
      return {SaveOutcome::Kind::kFailed,
              failure("cannot give the new file the owner of " + target.string() + " (uid " +
                          std::to_string(existing.st_uid) + ")",
                      errno)};
    }
  }
  const mode_t mode = exists ? existing.st_mode & 07777 : kNewFileMode;
  if (::fchmod(fd, mode) != 0) {
    return {SaveOutcome::Kind::kFailed, failure("cannot set the mode of " + pattern, errno)};
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return {SaveOutcome::Kind::kFailed, failure("cannot write " + pattern, errno)};
    }
    done += static_cast<std::size_t>(count);
  }
  if (::fsync(fd) != 0 || !written.close()) {
    return {SaveOutcome::Kind::kFailed, failure("cannot write " + pattern, errno)};
  }
  std::string why;
  if (!check(written.path(), why)) {
    return {SaveOutcome::Kind::kFailed, why};
  }
  if (::rename(written.path().c_str(), target.c_str()) != 0) {
    const int error = errno;
    return {isPermissionError(error) ? SaveOutcome::Kind::kReadOnly : SaveOutcome::Kind::kFailed,
            failure("cannot replace " + target.string(), error)};
  }
  written.keep();
  // The rename itself is on disk once the folder is.
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
  return {SaveOutcome::Kind::kSaved, ""};
}

}  // namespace spcball::tools
