#include "bridges/spnav/program_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace spcball::spnav {
namespace {

// Longer than any name the kernel keeps in comm, and than any program's path worth matching.
constexpr std::size_t kLongestRead = 4096;

// The first bytes of a file, up to kLongestRead; empty when it cannot be read.
std::string startOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return {};
  }
  std::array<char, kLongestRead> buffer;
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return std::string(buffer.data(), filled);
}

}  // namespace

std::vector<std::string> programNamesOf(long pid, const std::string& processFolder) {
  std::vector<std::string> names;
  if (pid <= 0) {
    return names;
  }
  const std::string folder = processFolder + "/" + std::to_string(pid) + "/";
  std::string own = startOf(folder + "comm");
  if (!own.empty() && own.back() == '\n') {
    own.pop_back();
  }
  if (!own.empty()) {
    names.push_back(own);
  }
  const std::string commandLine = startOf(folder + "cmdline");
  const std::string first = commandLine.substr(0, commandLine.find('\0'));
  const std::string base = first.substr(first.find_last_of('/') + 1);
  if (!base.empty() && base != own) {
    names.push_back(base);
  }
  return names;
}

}  // namespace spcball::spnav
