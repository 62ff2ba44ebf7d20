#include "tools/config/config_location.h"

#include <sys/stat.h>

#include <cerrno>

namespace spcball::tools {
namespace {

constexpr const char* kConfigFileUnderBase = "/spcball/config.toml";

bool isAbsolute(const char* path) {
  return path != nullptr && path[0] == '/';
}

}  // namespace

std::vector<std::string> defaultConfigFiles(const char* xdgConfigHome, const char* home) {
  std::vector<std::string> files;
  if (isAbsolute(xdgConfigHome)) {
    files.push_back(std::string(xdgConfigHome) + kConfigFileUnderBase);
  } else if (isAbsolute(home)) {
    files.push_back(std::string(home) + "/.config" + kConfigFileUnderBase);
  }
  files.emplace_back(kSystemConfigFile);
  return files;
}

std::optional<std::string> firstExistingFile(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    struct stat status {};
    // A folder on the way that may not be searched (a HOME of another user's) hides whether
    // the file is there: the next place is looked at, as if it were not.
    if (::stat(path.c_str(), &status) == 0 ||
        (errno != ENOENT && errno != ENOTDIR && errno != EACCES)) {
      return path;
    }
  }
  return std::nullopt;
}

}  // namespace spcball::tools
