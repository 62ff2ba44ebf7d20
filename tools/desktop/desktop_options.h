// `spcball desktop`'s options: the server's socket, the way keys go, and whether to leave it to
// one already running, read from its command line.
#ifndef TOOLS_DESKTOP_DESKTOP_OPTIONS_H_
#define TOOLS_DESKTOP_DESKTOP_OPTIONS_H_

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace spcball::tools {

enum class KeyWay {
  kAutomatic,  // uinput under Wayland, XTEST under X11, else the other one
  kXTest,
  kUinput
};

struct DesktopCommand {
  std::optional<std::string> socketPath;  // --socket; else where applications look
  KeyWay keys = KeyWay::kAutomatic;       // --keys
  bool ifNotRunning = false;              // --if-not-running
};

struct DesktopArguments {
  std::string socketPath;
  std::string keys;
  bool ifNotRunning = false;
};

// The subcommand's options, read into `arguments`, and its help.
void defineDesktop(CLI::App& desktop, DesktopArguments& arguments);

// The command `arguments` ask for.
DesktopCommand readDesktopCommand(const DesktopArguments& arguments);

}  // namespace spcball::tools

#endif  // TOOLS_DESKTOP_DESKTOP_OPTIONS_H_
