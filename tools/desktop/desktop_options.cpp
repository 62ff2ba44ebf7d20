/*
 * Declares the subcommand's options to CLI11 and turns the parsed text into a typed command.
 * defineDesktop() binds the options to the fields of a DesktopArguments, which CLI11 fills while
 * it parses, so that object must outlive the parsing. readDesktopCommand() gives the user's
 * choices only when called after it.
 */
#include "tools/desktop/desktop_options.h"

#include "tools/options/option_values.h"

namespace spcball::tools {
namespace {

constexpr const char* kDesktopFooter =
    "Runs in your graphical session and turns the Spaceball's buttons that the configuration\n"
    "maps to keys ([serve.buttons], [serve.profile.NAME.buttons]: 1 = \"ctrl+z\") into keys,\n"
    "held as long as the button, in the window that has the focus. It tells the server which\n"
    "application that is, so that its profile's buttons apply.\n"
    "\n"
    "Keys go through the X server's XTEST extension under X11 (and to X11 applications under\n"
    "XWayland), or through a uinput keyboard of the kernel's where /dev/uinput is open to you.\n"
    "Keys still held when it stops, the server goes or the device is lost are released; after\n"
    "it was killed, the next start releases them. When the server goes, it waits for it.\n"
    "\n"
    "Exit status: 0 when stopped or the session ended, 1 when keys cannot be sent or the server\n"
    "refuses, 2 for bad options.";

}  // namespace

void defineDesktop(CLI::App& desktop, DesktopArguments& arguments) {
  desktop.footer(kDesktopFooter);
  desktop
      .add_option("--socket", arguments.socketPath,
                  "The server's socket, as given to `spcball serve --socket`; else "
                  "$SPNAV_SOCKET, else /run/spnav.sock, else $XDG_RUNTIME_DIR/spnav.sock")
      ->type_name("PATH");
  // The check rejects other words while parsing, so readDesktopCommand() needs no error path for
  // them.
  desktop
      .add_option("--keys", arguments.keys,
                  "How keys are sent: xtest (the X server), uinput (a keyboard of the kernel's) "
                  "or auto (default: uinput under Wayland, else xtest, else the other one)")
      ->type_name("WAY")
      ->check(oneOf("a way to send keys", {"auto", "xtest", "uinput"}));
  desktop.add_flag("--if-not-running", arguments.ifNotRunning,
                   "Exit at once, with status 0, when it already runs in this session (for the "
                   "session's autostart, beside its systemd unit)");
}

DesktopCommand readDesktopCommand(const DesktopArguments& arguments) {
  DesktopCommand command;
  // An empty path, the state when --socket was not given, leaves the optional unset, which stands
  // for the default search.
  if (!arguments.socketPath.empty()) {
    command.socketPath = arguments.socketPath;
  }
  // Both "auto" and the empty string of an option not given end at kAutomatic. A new way needs its
  // word in the check of defineDesktop() and a case here, or it would silently become automatic.
  command.keys = arguments.keys == "xtest"    ? KeyWay::kXTest
                 : arguments.keys == "uinput" ? KeyWay::kUinput
                                              : KeyWay::kAutomatic;
  command.ifNotRunning = arguments.ifNotRunning;
  return command;
}

}  // namespace spcball::tools
