/*
 * Declares the options of `spcball serve` with their help, and turns the parsed values into a
 * ServeCommand. defineServe binds options to fields of ServeArguments, which the parser fills
 * later. readServeCommand then reads the configuration, checks what is left to check and copies
 * the results over, keeping a missing --socket apart from an empty one.
 */
#include "tools/serve/serve_options.h"

#include "sim/script.h"
#include "tools/config/button_settings.h"
#include "tools/config/config_values.h"
#include "tools/config/serve_settings.h"
#include "tools/config/shaping_settings.h"
#include "tools/options/option_values.h"

namespace spcball::tools {
namespace {

// Line breaks are set by hand, and neighbouring literals join without a separator: the piece
// ending in --socket-mode and the short one after it print as a single line.
constexpr const char* kServeIntroduction =
    "Serves the device's events to applications that read six-axis controllers through\n"
    "libspnav (Blender, FreeCAD, OpenSCAD, SolveSpace) on a Unix socket: --socket, else\n"
    "$SPNAV_SOCKET, else /run/spnav.sock when run as root and $XDG_RUNTIME_DIR/spnav.sock\n"
    "otherwise. Applications look at $SPNAV_SOCKET, then at /run/spnav.sock: the path is printed\n"
    "at start, followed, when they would not find it by themselves, by the SPNAV_SOCKET line to\n"
    "export before starting them. Blender, and any application that checks for\n"
    "/run/spnav.sock itself, ignores SPNAV_SOCKET: it needs the system socket, which the\n"
    "packaged spcball.socket provides. The socket is made with mode 0600 unless --socket-mode "
    "says\n"
    "otherwise; a stale one is replaced, but a live one (another server) or any other file at\n"
    "the path is left alone.";

constexpr const char* kServeButtons =
    "Applications receive the buttons numbered 0 to 11, as libspnav counts them: button 1 of\n"
    "the device (as the live view and the text format of `spcball monitor` number it) is 0.";

constexpr const char* kServeExit =
    "Bringing the device up takes about 5.5 s; clients may connect meanwhile. A device that is\n"
    "missing, busy or silent is waited for, and an unplugged one brought back; clients stay\n"
    "connected. Under systemd it serves on the socket a socket unit passes, and tells the\n"
    "service manager when it is ready and how the device is. SIGHUP reads the configuration\n"
    "again: new shaping applies to connected clients at once, a changed device, rate or driver\n"
    "option brings the device up again, and a file that does not read keeps the settings in\n"
    "force. Exit status: 0 when stopped (Ctrl-C, SIGTERM), 1 when the socket path is taken\n"
    "(another server, another file), 2 for bad options or files.";

}  // namespace

// The options hold references into arguments, and the --socket callback captures it too, so it
// must stay in place until parsing is over.
void defineServe(CLI::App& serve, ServeArguments& arguments) {
  serve.footer(std::string(kServeIntroduction) + "\n\n" + kConfigFileHelp + "\n\n" +
               driverOptionsHelp() + "\n\n" + kShapingHelp + "\n\n" + kButtonHelp + "\n\n" +
               kServeButtons + "\n\n" + kServeExit);
  // Kept because --script excludes it: a script drives the simulator, which a named device
  // replaces.
  CLI::Option* device = definePortOptions(serve, arguments.common);
  // The callback runs for a value that was given, even an empty one, which socketPath alone could
  // not tell from a missing option.
  serve
      .add_option("--socket", arguments.socketPath,
                  "Serve on this Unix socket instead of $SPNAV_SOCKET or the default (see below)")
      ->type_name("PATH")
      ->each([&arguments](const std::string&) { arguments.socketGiven = true; });
  // Taken as text, since the number is octal; readServeCommand parses it.
  serve
      .add_option("--socket-mode", arguments.socketMode,
                  "Permissions of the socket, in octal (default 0600: only you; 0660 lets the "
                  "socket's group in, 0666 everyone)")
      ->type_name("MODE");
  serve
      .add_option("--clients-per-user", arguments.clientsPerUser,
                  "Connections one user (by uid) may hold at a time; more are turned away, so "
                  "that one user cannot lock the others out")
      ->check(wholeNumber("a number of connections", 1, spnav::kMaxClients,
                          "a whole number from 1 to " + std::to_string(spnav::kMaxClients)))
      ->default_val(spnav::kDefaultClientsPerUser)
      ->type_name("N");
  serve
      .add_option("--script", arguments.scriptPath,
                  "Have the built-in simulated Spaceball play this script (as `spcball simulate "
                  "--script` does) instead of its demonstration")
      ->type_name("FILE")
      ->excludes(device);
  defineDriverOptions(serve, arguments.common,
                      "Read the device, the rate, driver options, the [serve] shaping table and "
                      "its profiles from this TOML file instead of the default one (see below)");
  serve.add_flag("--check-config", arguments.checkConfig,
                 "Check the configuration file, print the shaping each client gets (without a "
                 "name, and for each profile) and exit: 0 when the file is good, 2 when not");
}

// On false, command may already be partly filled and is not fit for use.
bool readServeCommand(const ServeArguments& arguments,
                      const std::vector<std::string>& defaultConfigFiles, ServeCommand& command,
                      std::string& error) {
  // Kept with the result, so that the same command line and default files are at hand for reading
  // the configuration again.
  command.arguments = arguments;
  command.defaultConfigFiles = defaultConfigFiles;
  std::optional<toml::table> config;
  // The order matters: readServeSettings runs only once the device options were read and left a
  // table in config, and its call dereferences configPath, which must be set whenever config is.
  if (!readDeviceOptions(arguments.common, defaultConfigFiles, command, config, error) ||
      (config && !readServeSettings(*config, *command.configPath, command.serveSettings, error))) {
    return false;
  }
  command.checkConfig = arguments.checkConfig;
  if (arguments.socketGiven) {
    // As for --device: an unset variable in a service's command line gives an empty path, and
    // serving on the default socket instead would hide the mistake.
    if (arguments.socketPath.empty()) {
      error =
          "--socket \"\": the socket path is empty; name the socket to serve on (such as "
          "/run/spnav.sock), or leave --socket out for $SPNAV_SOCKET or the default";
      return false;
    }
    command.socketPath = arguments.socketPath;
  }
  // An empty mode counts as not given and leaves socketMode as it was; 0660 is octal, 432 in
  // decimal.
  if (!arguments.socketMode.empty()) {
    const auto mode = spnav::parseSocketMode(arguments.socketMode);
    if (!mode) {
      error = "--socket-mode " + tools::quoted(arguments.socketMode) +
              ": expected an octal mode of at most 0777, such as 0600 or 0660";
      return false;
    }
    command.socketMode = *mode;
  }
  // Needs no test here, because the option's own check refuses numbers outside 1 to kMaxClients
  // while parsing.
  command.clientsPerUser = arguments.clientsPerUser;
  if (!arguments.scriptPath.empty()) {
    // Loading here makes a bad script fail along with the other options and gathers its notes; the
    // loaded script is dropped, and its path alone goes on to the simulator.
    if (!sim::loadScript(arguments.scriptPath, error, &command.scriptNotes)) {
      return false;
    }
    command.simulator.scriptPath = arguments.scriptPath;
  }
  return true;
}

}  // namespace spcball::tools
