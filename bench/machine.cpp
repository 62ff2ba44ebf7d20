/*
 * Reads Linux's /proc afresh on each call and keeps no state.
 */
#include "bench/machine.h"

#include <fstream>

namespace spcball::bench {

std::string processorName() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      // Without a colon, colon + 1 wraps to 0, so the search stays valid and the whole line is
      // returned below.
      const std::size_t start = line.find_first_not_of(" \t", colon + 1);
      return colon == std::string::npos || start == std::string::npos ? line : line.substr(start);
    }
  }
  return "unknown";
}

double loadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

}  // namespace spcball::bench
