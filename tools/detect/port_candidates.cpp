#include "tools/detect/port_candidates.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace spcball::tools {
namespace {

namespace fs = std::filesystem;

std::string resolved(const std::string& path) {
  std::error_code error;
  const fs::path target = fs::canonical(path, error);
  return error ? path : target.string();
}

// The entries of `folder` whose names start with `prefix`, sorted as people count: ttyUSB2
// before ttyUSB10.
std::vector<std::string> entries(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) {
      found.push_back(entry.path().string());
    }
  }
  const auto key = [](const std::string& path) {
    const auto digits = path.find_last_not_of("0123456789") + 1;
    return std::pair(path.substr(0, digits), path.size() - digits);
  };
  std::sort(found.begin(), found.end(), [&](const std::string& a, const std::string& b) {
    const auto [stemA, digitsA] = key(a);
    const auto [stemB, digitsB] = key(b);
    if (stemA != stemB) {
      return stemA < stemB;
    }
    return digitsA != digitsB ? digitsA < digitsB : a < b;
  });
  return found;
}

}  // namespace

bool kernelReportsPort(const std::string& path) {
  const std::string name = fs::path(resolved(path)).filename().string();
  std::ifstream type("/sys/class/tty/" + name + "/type");
  int number = -1;
  if (type >> number) {
    return number != PORT_UNKNOWN;
  }
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  serial_struct serial{};
  const bool present = ioctl(fd, TIOCGSERIAL, &serial) == 0 && serial.type != PORT_UNKNOWN;
  close(fd);
  return present;
}

std::vector<PortCandidate> findPortCandidates(const std::vector<std::string>& named, bool all,
                                              const PortSources& sources) {
  std::vector<PortCandidate> candidates;
  std::set<std::string> seen;
  const auto add = [&](const std::string& path, bool builtIn, bool probe) {
    if (seen.insert(resolved(path)).second) {
      candidates.push_back({path, builtIn, probe});
    }
  };
  if (!named.empty()) {
    for (const std::string& path : named) {
      add(path, false, true);
    }
    return candidates;
  }
  const fs::path devices(sources.devices);
  for (const std::string& path : entries(devices / "serial" / "by-id", "")) {
    add(path, false, true);
  }
  for (const char* prefix : {"ttyUSB", "ttyACM"}) {
    for (const std::string& path : entries(devices, prefix)) {
      add(path, false, true);
    }
  }
  for (const std::string& path : entries(devices, "ttyS")) {
    if (sources.builtInPortPresent && sources.builtInPortPresent(path)) {
      add(path, true, all);
    }
  }
  return candidates;
}

}  // namespace spcball::tools
