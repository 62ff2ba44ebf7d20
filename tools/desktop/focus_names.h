// What the server is told of the application in focus: "PROGRAM\nCLASS", the program that owns
// the focused window and the window's WM_CLASS class, as its profiles are matched.
#ifndef TOOLS_DESKTOP_FOCUS_NAMES_H_
#define TOOLS_DESKTOP_FOCUS_NAMES_H_

#include <sys/types.h>
#include <string>

namespace spcball::desktop {

// The program's name from what /proc/PID/comm and /proc/PID/cmdline hold: the kernel's name,
// unless the kernel cut it to its 15 characters, then the base name of argv[0] that it begins.
std::string programName(const std::string& comm, const std::string& commandLine);

// The program of the process `pid` on this machine, empty when it cannot be read.
std::string processProgram(pid_t pid);

// The focus as the server takes it; the empty string (focus unknown) when both are empty.
std::string focusText(const std::string& program, const std::string& windowClass);

}  // namespace spcball::desktop

#endif  // TOOLS_DESKTOP_FOCUS_NAMES_H_
