#include "tools/cli/command_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>

#include "sim/script.h"
#include "tools/cli/option_values.h"
#include "tools/config/config_location.h"
#include "tools/config/config_values.h"
#include "tools/config/port_settings.h"
#include "tools/config/shaping_settings.h"

namespace spcball::tools {
namespace {

constexpr const char* kDescription =
    "Runs a Spaceball six-axis controller on a serial port, or a simulated one.";

constexpr const char* kVersion = "spcball " SPCBALL_VERSION;

constexpr const char* kConfigFileHelp =
    "Configuration: the --config file, else $XDG_CONFIG_HOME/spcball/config.toml\n"
    "(~/.config/spcball/config.toml), else /etc/spcball/config.toml; a missing default file is\n"
    "no error. Top-level keys device = \"PATH\" and rate = BPS set the port; --device and --rate\n"
    "win over them. --debug says which file was read. See spcball.toml(5).";

constexpr const char* kMonitorButtons =
    "Buttons are numbered 1 to 12, as on the device, in the live view and the text format;\n"
    "the JSON field \"buttons\" is a bit set in which bit 0 (value 1) is button 1 and bit 11\n"
    "(value 2048) is button 12.";

constexpr const char* kMonitorExit =
    "Bringing the device up takes about 5.5 s. Exit status: 0 when stopped (Ctrl-C, q, or\n"
    "--count reached), 1 when the device does not come up (unless --wait), 2 for bad options or\n"
    "files.";

constexpr const char* kServeIntroduction =
    "Serves the device's events to applications that read six-axis controllers through\n"
    "libspnav (Blender, FreeCAD, OpenSCAD, SolveSpace) on a Unix socket: --socket, else\n"
    "$SPNAV_SOCKET, else /run/spnav.sock when run as root and $XDG_RUNTIME_DIR/spnav.sock\n"
    "otherwise. Applications look at $SPNAV_SOCKET, then at /run/spnav.sock: the path is printed\n"
    "at start, followed, when they would not find it by themselves, by the SPNAV_SOCKET line to\n"
    "export before starting them. The socket is made with mode 0600 unless --socket-mode says\n"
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

constexpr const char* kDetectFooter =
    "Without PORT, looks at the USB-serial adapters (/dev/serial/by-id/*, /dev/ttyUSB*,\n"
    "/dev/ttyACM*) and lists the built-in ports (/dev/ttyS* that the kernel reports as\n"
    "present) without probing them: probing resets the device on a port, and a modem or a GPS\n"
    "there could take that amiss. Name a built-in port, or add --all, to probe it.\n"
    "\n"
    "Each port is probed by the driver itself, all ports at once: configuration at 9600 bit/s\n"
    "(about 3 s), then for a port that did not answer, bring-up at each other rate of --rates\n"
    "(about 2.5 s each) until one answers as a Spaceball. Ports held by another program are\n"
    "reported, not probed. Progress goes to standard error, the report to standard output; its\n"
    "last line says what to run next. spcball brings a Spaceball up only at 9600 bit/s (the\n"
    "driver checks every device at 9600 before it sets another rate): one found at another rate\n"
    "is reported with what to do, set it (or its adapter) to 9600.\n"
    "\n"
    "Exit status: 0 when a Spaceball was found, 1 when none, 2 for bad options.";

constexpr const char* kSimulateFooter =
    "Prints the path of the simulated device's terminal, then serves it until interrupted;\n"
    "point `spcball monitor --device PATH` or any other program at that path. Every reset of\n"
    "the device plays the script (or the demonstration) from its beginning.\n\n"
    "A TIME is a number with a unit, such as 500ms, 5s, 1.5s or 2min; a bare number counts\n"
    "milliseconds.\n\n"
    "Script motion: hosts limit x, y and z to +-10000 and a, b and c to +-5000, and hold back\n"
    "an axis whose magnitude grows by more than 5000 from one packet to the next as a glitch on\n"
    "the line, moving it only 1000 (x, y, z) or 500 (a, b, c) a packet toward the new value:\n"
    "step up to a large value by 5000 at most. Such steps of a script are told at start. The\n"
    "script format is in sim/SCRIPT.md.";

// One line for each of kDriverOptions, with what it does and its default, so that the help
// cannot leave out an option the driver reads.
std::string driverOptionsHelp() {
  std::size_t keyWidth = 0;
  for (const auto& option : kDriverOptions) {
    keyWidth = std::max(keyWidth, option.key.size());
  }
  const DriverSettings defaults;
  std::string help =
      "Driver options, for --option KEY=VALUE or as KEY = value lines of the configuration "
      "file:\n";
  for (const auto& option : kDriverOptions) {
    help += "  " + std::string(option.key) + std::string(keyWidth - option.key.size() + 2, ' ') +
            std::string(option.meaning) + " (default " + (defaults.*(option.value) ? "on" : "off") +
            ")\n";
  }
  return help +
         "TransEnable and RotEnable are on unless you turn them off. Values: on/off, true/false,\n"
         "yes/no or 1/0. --option settings override the configuration file.";
}

// No upper limit for a rate: the simulator sends what the line can carry.
constexpr double kUnbounded = std::numeric_limits<double>::max();

struct DeviceArguments {
  std::string device;
  const CLI::Option* deviceOption = nullptr;
  int rate = 9600;
  const CLI::Option* rateOption = nullptr;
  bool simulator = false;
  bool debug = false;
  std::string logPath;
  std::vector<std::string> assignments;
  std::string configPath;
};

struct MonitorArguments {
  DeviceArguments common;
  std::string format;
  std::uint64_t count = 0;
  bool wait = false;
};

struct ServeArguments {
  DeviceArguments common;
  std::string socketPath;
  std::string socketMode;
  std::size_t clientsPerUser = spnav::kDefaultClientsPerUser;
  std::string scriptPath;
  bool checkConfig = false;
};

struct DetectArguments {
  std::vector<std::string> ports;
  bool all = false;
  std::string rates;
  std::string format;
  bool debug = false;
};

struct SimulateArguments {
  std::string scriptPath;
  int rate = 0;
  bool noPacing = false;
  bool once = false;
  double noise = 0;
  double drop = 0;
  double overlong = 0;
  bool noResetReply = false;
  int resetDelay = 0;
  int unplugEvery = 0;
  int unplugFor = 2000;
  std::uint32_t seed = 1;
  std::string linkPath;
};

std::vector<std::string> lineRateChoices() {
  std::vector<std::string> choices;
  for (const int rate : kLineRates) {
    choices.push_back(std::to_string(rate));
  }
  return choices;
}

CLI::Option* definePortOptions(CLI::App& command, DeviceArguments& arguments) {
  CLI::Option* device =
      command
          .add_option("--device", arguments.device,
                      "Serial port of the Spaceball, e.g. /dev/ttyS0 or /dev/ttyUSB0. Without it, "
                      "the configuration file's device; without either, a built-in simulated "
                      "Spaceball is started")
          ->type_name("PATH");
  arguments.deviceOption = device;
  command
      .add_flag("--simulator", arguments.simulator,
                "Use the built-in simulated Spaceball, even when the configuration file names a "
                "device")
      ->excludes(device);
  arguments.rateOption =
      command
          .add_option("--rate", arguments.rate,
                      "Line rate in bits per second, set after the driver has checked the device "
                      "at 9600: a Spaceball comes up only at 9600 (the default); another rate "
                      "suits only a device that follows the host's rate, such as the built-in "
                      "simulated one")
          ->check(oneOf("a line rate in bits per second", lineRateChoices()))
          ->default_val(9600)
          ->type_name("BPS");
  return device;
}

void defineDriverOptions(CLI::App& command, DeviceArguments& arguments,
                         const std::string& configHelp) {
  command.add_flag("--debug", arguments.debug, "Write the driver's debug messages to the log");
  command
      .add_option("--log", arguments.logPath,
                  "Append the driver's and the host's messages to FILE instead of standard "
                  "error")
      ->type_name("FILE");
  command.add_option("--option", arguments.assignments, "Set a driver option (see below)")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false)
      ->take_all();
  command.add_option("--config", arguments.configPath, configHelp)->type_name("FILE");
}

void defineMonitor(CLI::App& monitor, MonitorArguments& arguments) {
  monitor.footer(std::string(kConfigFileHelp) + "\n\n" + driverOptionsHelp() + "\n\n" +
                 kMonitorButtons + "\n\n" + kMonitorExit);
  definePortOptions(monitor, arguments.common);
  monitor
      .add_option("--format", arguments.format,
                  "One line per event on standard output. Without it: a live view on a "
                  "terminal, text lines otherwise")
      ->check(oneOf("an output format", {"text", "json"}))
      ->type_name("FORMAT");
  monitor.add_option("--count", arguments.count, "Stop after N events")
      ->check(wholeNumber("a count of events", 1, UINT64_MAX, "a whole number, 1 or more"))
      ->type_name("N");
  monitor.add_flag("--wait", arguments.wait,
                   "Keep trying a device that is missing, busy or silent, instead of exiting "
                   "with status 1; says why it is not up at once and then once a minute");
  defineDriverOptions(monitor, arguments.common,
                      "Read the device, the rate and driver options from this TOML file instead "
                      "of the default one (see below)");
}

void defineServe(CLI::App& serve, ServeArguments& arguments) {
  serve.footer(std::string(kServeIntroduction) + "\n\n" + kConfigFileHelp + "\n\n" +
               driverOptionsHelp() + "\n\n" + kShapingHelp + "\n\n" + kServeButtons + "\n\n" +
               kServeExit);
  CLI::Option* device = definePortOptions(serve, arguments.common);
  serve
      .add_option("--socket", arguments.socketPath,
                  "Serve on this Unix socket instead of $SPNAV_SOCKET or the default (see below)")
      ->type_name("PATH");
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

void defineDetect(CLI::App& detect, DetectArguments& arguments) {
  detect.footer(kDetectFooter);
  detect.add_option("PORT", arguments.ports, "Serial ports to probe; without any, the system's")
      ->type_name("PORT");
  detect.add_flag("--all", arguments.all,
                  "Probe the built-in ports (/dev/ttyS*) too, not only list them");
  detect
      .add_option("--rates", arguments.rates,
                  "Rates to try after 9600, in order, separated by commas (default "
                  "1200,2400,4800,19200)")
      ->type_name("LIST");
  detect
      .add_option("--format", arguments.format,
                  "text (default): a few lines per port; json: one object per port and line")
      ->check(oneOf("an output format", {"text", "json"}))
      ->type_name("FORMAT");
  detect.add_flag("--debug", arguments.debug,
                  "Show each port's driver messages, with the driver's debug messages");
}

void defineSimulate(CLI::App& simulate, SimulateArguments& arguments) {
  simulate.footer(kSimulateFooter);
  simulate
      .add_option("--rate", arguments.rate,
                  "Run the device at this line rate; a host that sets another rate receives "
                  "framing noise, as on a real line (commands from the host are understood at "
                  "any rate). Without it the device follows the host's rate")
      ->check(oneOf("a line rate in bits per second", {"1200", "2400", "4800", "9600", "19200"}))
      ->type_name("BPS");
  simulate
      .add_option("--script", arguments.scriptPath,
                  "Play this script instead of the built-in demonstration. One step a line: "
                  "motion X Y Z A B C | buttons MASK | key N | pause MS | raw HH ...")
      ->type_name("FILE");
  simulate
      .add_option("--link", arguments.linkPath,
                  "Make the device's path this link (such as /dev/spaceball, which needs root) "
                  "instead of one in a temporary folder, and give each terminal behind it to "
                  "the group dialout with mode 0660, as a serial port is: so that spcball.service "
                  "can use it")
      ->type_name("PATH");
  simulate.add_flag("--no-pacing", arguments.noPacing,
                    "Send as fast as the terminal takes bytes, not at the line rate");
  simulate.add_flag("--once", arguments.once,
                    "Play the script or demonstration once after each reset, not in a loop");
  simulate.add_option("--noise", arguments.noise, "Inject line noise between packets")
      ->check(decimalNumber("a rate of line noise", 0, kUnbounded, "0 or more bytes per second"))
      ->type_name("BYTES_PER_S");
  simulate.add_option("--drop", arguments.drop, "Lose each byte of a packet with this probability")
      ->check(decimalNumber("a probability", 0, 1, "a number from 0 to 1"))
      ->type_name("P");
  simulate
      .add_option("--overlong", arguments.overlong,
                  "Inject runs of 2000 bytes without a CR between packets")
      ->check(decimalNumber("a rate of overlong runs", 0, kUnbounded, "0 or more runs a minute"))
      ->type_name("PER_MINUTE");
  simulate.add_flag("--no-reset-reply", arguments.noResetReply, "Never answer a reset");
  simulate
      .add_option("--reset-delay", arguments.resetDelay,
                  "Answer a reset this much later (past about 450ms a host misses it)")
      ->transform(duration("a reset delay", std::chrono::milliseconds(0), std::chrono::hours(1)))
      ->type_name("TIME");
  simulate
      .add_option("--unplug-every", arguments.unplugEvery,
                  "Unplug the device this long after each plugging in (0: never)")
      ->transform(
          duration("a time between unplugs", std::chrono::milliseconds(0), std::chrono::hours(24)))
      ->type_name("TIME");
  simulate.add_option("--unplug-for", arguments.unplugFor, "How long the device stays unplugged")
      ->transform(duration("a time to stay unplugged", std::chrono::milliseconds(1),
                           std::chrono::hours(24)))
      ->default_str("2s")
      ->type_name("TIME");
  simulate.add_option("--seed", arguments.seed, "Seed for noise, run bytes and drops")
      ->check(wholeNumber("a seed", 0, UINT32_MAX, "a whole number from 0 to 4294967295"))
      ->default_val(1)
      ->type_name("N");
}

ParsedCommandLine failure(const std::string& message) {
  ParsedCommandLine parsed;
  parsed.exitCode = kExitUsage;
  parsed.message = message + "\n";
  return parsed;
}

// The device options: the configuration file's (the one --config names, else the first of
// `defaultConfigFiles` that exists), then the command line's. `config` gets the file's document,
// for the command's own settings.
bool readDeviceOptions(const DeviceArguments& arguments, const std::string& program,
                       const std::vector<std::string>& defaultConfigFiles, DeviceOptions& options,
                       std::optional<toml::table>& config, std::string& error) {
  if (!arguments.configPath.empty()) {
    options.configPath = arguments.configPath;
  } else {
    options.configPath = firstExistingFile(defaultConfigFiles);
    if (!options.configPath) {
      options.configLookedFor = defaultConfigFiles;
    }
  }
  if (options.configPath) {
    config = readConfigFile(*options.configPath, error);
    PortSettings port;
    if (!config || !applyDriverConfig(options.driver, *config, *options.configPath, error) ||
        !applyPortConfig(port, *config, *options.configPath, error)) {
      return false;
    }
    options.device = port.device;
    options.rate = port.rate.value_or(options.rate);
  }
  if (arguments.deviceOption->count() > 0) {
    // An unset variable in a service's command line gives an empty path; taking that for "no
    // device" would feed demonstration motion to the applications.
    if (arguments.device.empty()) {
      error =
          "--device \"\": the device path is empty; name the serial port (such as "
          "/dev/ttyUSB0), or give --simulator for the built-in simulated Spaceball";
      return false;
    }
    options.device = arguments.device;
  }
  if (arguments.simulator) {
    options.device.reset();
  }
  if (arguments.rateOption->count() > 0) {
    options.rate = arguments.rate;
  }
  options.program = programAsInvoked(program);
  options.debug = arguments.debug;
  if (!arguments.logPath.empty()) {
    options.logPath = arguments.logPath;
  }
  for (const std::string& assignment : arguments.assignments) {
    if (!applyOptionAssignment(options.driver, assignment, error)) {
      return false;
    }
  }
  return true;
}

ParsedCommandLine monitorCommand(const MonitorArguments& arguments, const std::string& program,
                                 const std::vector<std::string>& defaultConfigFiles) {
  MonitorCommand command;
  std::optional<toml::table> config;
  std::string error;
  // The monitor has no use for the [serve] table, but takes no file that serve would refuse.
  spnav::Shaping unusedShaping;
  std::vector<spnav::Profile> unusedProfiles;
  if (!readDeviceOptions(arguments.common, program, defaultConfigFiles, command, config, error) ||
      (config &&
       !applyShapingConfig(unusedShaping, unusedProfiles, *config, *command.configPath, error))) {
    return failure("spcball monitor: " + error);
  }
  if (arguments.format == "text") {
    command.format = OutputFormat::kText;
  } else if (arguments.format == "json") {
    command.format = OutputFormat::kJson;
  }
  if (arguments.count > 0) {
    command.count = arguments.count;
  }
  command.wait = arguments.wait;
  ParsedCommandLine parsed;
  parsed.command = std::move(command);
  return parsed;
}

ParsedCommandLine serveCommand(const ServeArguments& arguments,
                               const std::vector<std::string>& commandLine,
                               const std::vector<std::string>& defaultConfigFiles) {
  ServeCommand command;
  command.commandLine = commandLine;
  command.defaultConfigFiles = defaultConfigFiles;
  std::optional<toml::table> config;
  std::string error;
  if (!readDeviceOptions(arguments.common, commandLine.front(), defaultConfigFiles, command, config,
                         error) ||
      (config && !applyShapingConfig(command.shaping, command.profiles, *config,
                                     *command.configPath, error))) {
    return failure("spcball serve: " + error);
  }
  command.checkConfig = arguments.checkConfig;
  if (!arguments.socketPath.empty()) {
    command.socketPath = arguments.socketPath;
  }
  if (!arguments.socketMode.empty()) {
    const auto mode = spnav::parseSocketMode(arguments.socketMode);
    if (!mode) {
      return failure("spcball serve: --socket-mode " + tools::quoted(arguments.socketMode) +
                     ": expected an octal mode of at most 0777, such as 0600 or 0660");
    }
    command.socketMode = *mode;
  }
  command.clientsPerUser = arguments.clientsPerUser;
  if (!arguments.scriptPath.empty()) {
    if (!sim::loadScript(arguments.scriptPath, error, &command.scriptNotes)) {
      return failure("spcball serve: " + error);
    }
    command.simulator.scriptPath = arguments.scriptPath;
  }
  ParsedCommandLine parsed;
  parsed.command = std::move(command);
  return parsed;
}

ParsedCommandLine simulateCommand(const SimulateArguments& arguments) {
  SimulateCommand command;
  sim::SimulatorOptions& options = command.simulator;
  if (!arguments.scriptPath.empty()) {
    std::string error;
    if (!sim::loadScript(arguments.scriptPath, error, &command.scriptNotes)) {
      return failure("spcball simulate: " + error);
    }
    options.scriptPath = arguments.scriptPath;
  }
  if (arguments.rate > 0) {
    options.lineRate = arguments.rate;
  }
  options.paced = !arguments.noPacing;
  options.loop = !arguments.once;
  options.faults.noiseBytesPerSecond = arguments.noise;
  options.faults.dropProbability = arguments.drop;
  options.faults.overlongRunsPerMinute = arguments.overlong;
  options.faults.resetReplyMissing = arguments.noResetReply;
  options.faults.resetReplyDelay = std::chrono::milliseconds(arguments.resetDelay);
  options.faults.unplugEvery = std::chrono::milliseconds(arguments.unplugEvery);
  options.faults.unplugFor = std::chrono::milliseconds(arguments.unplugFor);
  options.faults.seed = arguments.seed;
  if (!arguments.linkPath.empty()) {
    options.linkPath = arguments.linkPath;
  }
  ParsedCommandLine parsed;
  parsed.command = std::move(command);
  return parsed;
}

std::vector<std::string> optionNames(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      names.push_back("--" + name);
    }
  }
  return names;
}

std::vector<std::string> subcommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands({})) {
    names.push_back(command->get_name());
  }
  return names;
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

// "unknown option --devce; did you mean --device?", or where to look when nothing is near.
std::string unknownOption(const std::string& given, const CLI::App& command,
                          const std::string& commandName) {
  const std::string name = given.substr(0, given.find('='));
  const auto nearest = nearestName(name, optionNames(command));
  return "unknown option " + tools::quoted(name) +
         (nearest ? "; did you mean " + *nearest + "?" : "; see " + commandName + " --help");
}

// The one line for a parse error: which option or argument, what was given, what to do.
std::string describeParseError(const CLI::ParseError& error, const CLI::App& app,
                               const CLI::App* command, const std::string& commandName) {
  const std::string what = error.what();
  const CLI::App& scope = command != nullptr ? *command : app;
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    for (const CLI::App* each : {command, &app}) {
      if (each == nullptr) {
        continue;
      }
      for (const std::string& extra : each->remaining()) {
        if (extra.size() > 1 && extra[0] == '-') {
          return unknownOption(extra, scope, commandName);
        }
      }
      if (!each->remaining().empty()) {
        return "unexpected argument " + tools::quoted(each->remaining().front()) + "; see " +
               commandName + " --help";
      }
    }
  }
  if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
    // CLI11 says "Could not convert: --NAME = VALUE" for a value no check looked at first.
    const std::string lead = "Could not convert: ";
    const std::size_t equals = what.find(" = ");
    if (what.starts_with(lead) && equals != std::string::npos) {
      return what.substr(lead.size(), equals - lead.size()) + ": " +
             tools::quoted(what.substr(equals + 3)) + " does not read as its value; see " +
             commandName + " --help";
    }
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    const std::string name = what.substr(0, what.find(':'));
    if (const CLI::Option* option = scope.get_option_no_throw(name)) {
      return name + ": no value given; give " + option->get_type_name() + " (see " + commandName +
             " --help)";
    }
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && command == nullptr) {
    return "a command is required: " + listed(subcommandNames(app)) + " (see spcball --help)";
  }
  return what;
}

// CLI11 takes whatever follows an option as its value, another option too: `--device --count 3`
// would make "--count" the device and leave "3" over. The option given no value is the fault.
std::optional<std::string> optionWithoutValue(const std::vector<std::string>& arguments,
                                              const CLI::App& command,
                                              const std::string& commandName) {
  const auto knownOption = [&](const std::string& argument) -> const CLI::Option* {
    if (!argument.starts_with("-")) {
      return nullptr;
    }
    return command.get_option_no_throw(argument.substr(0, argument.find('=')));
  };
  for (std::size_t index = 2; index + 1 < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (argument == "--") {
      break;
    }
    const CLI::Option* option =
        argument.find('=') == std::string::npos ? knownOption(argument) : nullptr;
    if (option != nullptr && option->get_items_expected_min() > 0 &&
        knownOption(arguments[index + 1]) != nullptr) {
      return argument + ": no value given; give " + option->get_type_name() + " (see " +
             commandName + " --help)";
    }
  }
  return std::nullopt;
}

ParsedCommandLine detectCommand(const DetectArguments& arguments, const std::string& program,
                                const std::vector<std::string>& defaultConfigFiles) {
  DetectCommand command;
  command.program = programAsInvoked(program);
  command.configFile = defaultConfigFiles.empty() ? kSystemConfigFile : defaultConfigFiles.front();
  command.ports = arguments.ports;
  command.all = arguments.all;
  command.debug = arguments.debug;
  command.format = arguments.format == "json" ? OutputFormat::kJson : OutputFormat::kText;
  std::string error;
  if (!arguments.rates.empty() && !parseRateList(arguments.rates, command.rates, error)) {
    return failure("spcball detect: --rates: " + error);
  }
  ParsedCommandLine parsed;
  parsed.command = std::move(command);
  return parsed;
}

}  // namespace

std::string programAsInvoked(const std::string& argumentZero) {
  return argumentZero.find('/') == std::string::npos ? std::string("spcball") : argumentZero;
}

bool parseRateList(const std::string& text, std::vector<int>& rates, std::string& error) {
  std::vector<int> read;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    int rate = 0;
    const auto [end, failed] = std::from_chars(item.data(), item.data() + item.size(), rate);
    if (item.empty() || failed != std::errc{} || end != item.data() + item.size() ||
        std::find(kLineRates.begin(), kLineRates.end(), rate) == kLineRates.end()) {
      error = (item.empty() ? std::string("an empty rate") : tools::quoted(item)) + " in " +
              tools::quoted(text) +
              " is not a line rate the driver can set; give some of 1200, 2400, 4800, 9600 and "
              "19200, separated by commas, e.g. 4800,19200";
      return false;
    }
    if (std::find(read.begin(), read.end(), rate) == read.end()) {
      read.push_back(rate);
    }
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  rates = std::move(read);
  return true;
}

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& defaultConfigFiles) {
  try {
    CLI::App app(kDescription, "spcball");
    app.require_subcommand(1);
    MonitorArguments monitorArguments;
    ServeArguments serveArguments;
    SimulateArguments simulateArguments;
    DetectArguments detectArguments;
    CLI::App* detect = app.add_subcommand(
        "detect", "Find the Spaceball: which serial port, which rate, or what is wrong");
    CLI::App* monitor =
        app.add_subcommand("monitor", "Bring a Spaceball up and show its events until stopped");
    CLI::App* serve = app.add_subcommand(
        "serve", "Bring a Spaceball up and serve its events to libspnav applications");
    CLI::App* simulate = app.add_subcommand(
        "simulate", "Run a simulated Spaceball on a pseudo-terminal and print its path");
    defineMonitor(*monitor, monitorArguments);
    defineServe(*serve, serveArguments);
    defineSimulate(*simulate, simulateArguments);
    defineDetect(*detect, detectArguments);
    app.set_version_flag("--version", kVersion, "Print the version and exit");
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
      command->set_version_flag("--version", kVersion, "Print the version and exit");
    }

    // CLI11 would only say that a subcommand is required.
    const std::string first = arguments.size() > 1 ? arguments[1] : std::string();
    const CLI::App* command = nullptr;
    if (!first.empty() && first[0] != '-') {
      for (const CLI::App* each : app.get_subcommands({})) {
        command = each->get_name() == first ? each : command;
      }
      if (command == nullptr) {
        const auto nearest = nearestName(first, subcommandNames(app));
        return failure("spcball: unknown command " + tools::quoted(first) +
                       (nearest ? "; did you mean " + *nearest + "?" : "") +
                       " (known: " + listed(subcommandNames(app)) + ")");
      }
    } else if (first.size() > 1 &&
               app.get_option_no_throw(first.substr(0, first.find('='))) == nullptr) {
      return failure("spcball: " + unknownOption(first, app, "spcball"));
    }
    const std::string commandName =
        command != nullptr ? "spcball " + command->get_name() : std::string("spcball");
    if (command != nullptr) {
      if (const auto missing = optionWithoutValue(arguments, *command, commandName)) {
        return failure(commandName + ": " + *missing);
      }
    }
    // CLI11 reads the vector from its back.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    if (!reversed.empty()) {
      reversed.pop_back();
    }
    try {
      app.parse(reversed);
    } catch (const CLI::ParseError& error) {
      if (error.get_exit_code() == 0) {
        std::ostringstream out;
        std::ostringstream err;
        app.exit(error, out, err);
        ParsedCommandLine parsed;
        parsed.message = out.str();
        return parsed;
      }
      return failure(commandName + ": " + describeParseError(error, app, command, commandName));
    }
    if (monitor->parsed()) {
      return monitorCommand(monitorArguments, arguments.front(), defaultConfigFiles);
    }
    if (serve->parsed()) {
      return serveCommand(serveArguments, arguments, defaultConfigFiles);
    }
    if (detect->parsed()) {
      return detectCommand(detectArguments, arguments.front(), defaultConfigFiles);
    }
    return simulateCommand(simulateArguments);
  } catch (const std::exception& error) {
    return failure(std::string("spcball: ") + error.what());
  }
}

}  // namespace spcball::tools
