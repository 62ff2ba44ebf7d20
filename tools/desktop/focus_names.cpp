/*
 * Builds the focus text from a program name, worked out from two /proc files, and a window class.
 */
#include "tools/desktop/focus_names.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace spcball::desktop {
namespace {

// TASK_COMM_LEN less its terminating zero.
constexpr std::size_t kLongestComm = 15;

// A file that cannot be opened reads as empty text, so a process that has ended gets an empty
// name.
std::string fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

std::string programName(const std::string& comm, const std::string& commandLine) {
  std::string name = comm.substr(0, comm.find('\n'));
  if (name.size() < kLongestComm) {
    return name;
  }
  const std::string first = commandLine.substr(0, commandLine.find('\0'));
  // Without a slash, find_last_of() gives npos, and npos + 1 wraps to 0: the whole argument is
  // kept.
  const std::string base = first.substr(first.find_last_of('/') + 1);
  // "gnome-system-mo" with "/usr/bin/gnome-system-monitor" gives the full base name; an argv[0]
  // that does not begin with the kernel's name is ignored.
  return base.starts_with(name) ? base : name;
}

std::string processProgram(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/";
  return programName(fileText(folder + "comm"), fileText(folder + "cmdline"));
}

std::string focusText(const std::string& program, const std::string& windowClass) {
  return program.empty() && windowClass.empty() ? std::string() : program + "\n" + windowClass;
}

}  // namespace spcball::desktop
