/*
 * Parses the subcommands monitor and simulate into a command, or into a message with an exit
 * status. CLI11 writes the raw values into two plain structs, and one function for each subcommand
 * then turns its struct into the command the program runs. In the structs an empty string or a
 * zero count means that the option was not given, and the conversion leaves the matching field of
 * the command at its default. Files named on the command line are read during the conversion, so a
 * bad one is reported before anything runs.
 */
#include "tools/command_line.h"

#include <exception>
#include <sstream>

#include <CLI/CLI.hpp>

#include "sim/script.h"

namespace spcball::tools {
namespace {

constexpr const char* kDescription =
    "Runs a Spaceball six-axis controller on a serial port, or a simulated one.";

constexpr const char* kMonitorFooter =
    "Driver options, for --option KEY=VALUE or as KEY = value lines of the --config TOML file:\n"
    "  DominantAxisOnly  report only the largest translation and the largest rotation "
    "(default off)\n"
    "  TransEnable       report translations x, y, z (default on)\n"
    "  RotEnable         report rotations a, b, c (default on)\n"
    "TransEnable and RotEnable are on unless you turn them off. Values: on/off, true/false,\n"
    "yes/no or 1/0. --option settings override the configuration file.\n"
    "\n"
    "Bringing the device up takes about 5.5 s. Exit status: 0 when stopped (Ctrl-C, q, or\n"
    "--count reached), 1 when the device does not come up, 2 for bad options or files.";

constexpr const char* kSimulateFooter =
    "Prints the path of the simulated device's terminal, then serves it until interrupted;\n"
    "point `spcball monitor --device PATH` or any other program at that path. Every reset of\n"
    "the device plays the script (or the demonstration) from its beginning.";

// What CLI11 writes for monitor, not yet interpreted. The initial values are what monitorCommand
// sees for options left out.
struct MonitorArguments {
  std::string device;
  int rate = 9600;
  bool debug = false;
  std::string logPath;
  std::string format;
  // 0 stands for no limit. It cannot be confused with a value given, because --count accepts
  // positive numbers only.
  std::uint64_t count = 0;
  std::vector<std::string> assignments;
  std::string configPath;
};

// What CLI11 writes for simulate. The flags --no-pacing and --once switch something off, so
// simulateCommand negates them for the simulator's options.
struct SimulateArguments {
  std::string scriptPath;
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
};

// The options keep references to the fields of `arguments`, which must therefore outlive the parse
// and not move before it.
void defineMonitor(CLI::App& monitor, MonitorArguments& arguments) {
  monitor.footer(kMonitorFooter);
  monitor
      .add_option("--device", arguments.device,
                  "Serial port of the Spaceball, e.g. /dev/ttyS0 or /dev/ttyUSB0. Without it, "
                  "a built-in simulated Spaceball is started")
      ->type_name("PATH");
  // The check refuses rates outside the list during the parse, so monitorCommand copies the number
  // without looking at it again. default_val also makes the help show 9600.
  monitor
      .add_option("--rate", arguments.rate,
                  "Line rate in bits per second; it must match the device's (most run at 9600)")
      ->check(CLI::IsMember({1200, 2400, 4800, 9600, 19200}))
      ->default_val(9600)
      ->type_name("BPS");
  // Has no default value, so that leaving it out can be told from asking for text: the string
  // stays empty.
  monitor
      .add_option("--format", arguments.format,
                  "One line per event on standard output. Without it: a live view on a "
                  "terminal, text lines otherwise")
      ->check(CLI::IsMember({"text", "json"}))
      ->type_name("FORMAT");
  monitor.add_option("--count", arguments.count, "Stop after N events")
      ->check(CLI::PositiveNumber)
      ->type_name("N");
  monitor.add_flag("--debug", arguments.debug, "Write the driver's debug messages to the log");
  monitor
      .add_option("--log", arguments.logPath,
                  "Append the driver's and the host's messages to FILE instead of standard "
                  "error")
      ->type_name("FILE");
  // A vector option would otherwise take several words after one --option. With extra arguments
  // off, each --option takes one KEY=VALUE, and take_all collects the repeats in the order given.
  monitor.add_option("--option", arguments.assignments, "Set a driver option (see below)")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false)
      ->take_all();
  monitor.add_option("--config", arguments.configPath, "Read driver options from a TOML file")
      ->type_name("FILE");
}

void defineSimulate(CLI::App& simulate, SimulateArguments& arguments) {
  simulate.footer(kSimulateFooter);
  simulate
      .add_option("--script", arguments.scriptPath,
                  "Play this script instead of the built-in demonstration. One step a line: "
                  "motion X Y Z A B C | buttons MASK | key N | pause MS | raw HH ...")
      ->type_name("FILE");
  simulate.add_flag("--no-pacing", arguments.noPacing,
                    "Send as fast as the terminal takes bytes, not at the line rate");
  simulate.add_flag("--once", arguments.once,
                    "Play the script or demonstration once after each reset, not in a loop");
  simulate.add_option("--noise", arguments.noise, "Inject line noise between packets")
      ->check(CLI::NonNegativeNumber)
      ->type_name("BYTES_PER_S");
  // Both ends are allowed: 0 loses nothing and 1 loses each byte.
  simulate.add_option("--drop", arguments.drop, "Lose each byte of a packet with this probability")
      ->check(CLI::Range(0.0, 1.0))
      ->type_name("P");
  simulate
      .add_option("--overlong", arguments.overlong,
                  "Inject runs of 2000 bytes without a CR between packets")
      ->check(CLI::NonNegativeNumber)
      ->type_name("PER_MINUTE");
  simulate.add_flag("--no-reset-reply", arguments.noResetReply, "Never answer a reset");
  // The upper limit is one hour in milliseconds.
  simulate
      .add_option("--reset-delay", arguments.resetDelay,
                  "Answer a reset this much later (past about 450 ms a host misses it)")
      ->check(CLI::Range(0, 3'600'000))
      ->type_name("MS");
  // The upper limit is 24 hours in milliseconds, which fits an int. Here 0 is a valid value
  // meaning never, while --unplug-for below starts at 1, so an unplugging has some length.
  simulate
      .add_option("--unplug-every", arguments.unplugEvery,
                  "Unplug the device this long after each plugging in (0: never)")
      ->check(CLI::Range(0, 86'400'000))
      ->type_name("MS");
  simulate.add_option("--unplug-for", arguments.unplugFor, "How long the device stays unplugged")
      ->check(CLI::Range(1, 86'400'000))
      ->default_val(2000)
      ->type_name("MS");
  simulate.add_option("--seed", arguments.seed, "Seed for noise, run bytes and drops")
      ->default_val(1)
      ->type_name("N");
}

// Leaves `command` unset and adds the final newline, so callers pass the message without one.
ParsedCommandLine failure(const std::string& message) {
  ParsedCommandLine parsed;
  parsed.exitCode = kExitUsage;
  parsed.message = message + "\n";
  return parsed;
}

ParsedCommandLine monitorCommand(const MonitorArguments& arguments) {
  MonitorCommand command;
  // Left unset without --device, which is what stands for the built-in simulated Spaceball.
  if (!arguments.device.empty()) {
    command.device = arguments.device;
  }
  command.rate = arguments.rate;
  command.debug = arguments.debug;
  if (!arguments.logPath.empty()) {
    command.logPath = arguments.logPath;
  }
  // The parse let through "text", "json" or nothing. With nothing, the format keeps its default
  // and the choice is made later.
  if (arguments.format == "text") {
    command.format = OutputFormat::kText;
  } else if (arguments.format == "json") {
    command.format = OutputFormat::kJson;
  }
  if (arguments.count > 0) {
    command.count = arguments.count;
  }
  std::string error;
  // The file is applied before the --option settings, and both write to the same driver options,
  // so the command line wins: RotEnable = off in the file and `--option RotEnable=on` leave it on.
  // Swapping the two steps would reverse that.
  if (!arguments.configPath.empty() &&
      !applyConfigFile(command.driver, arguments.configPath, error)) {
    return failure("spcball monitor: " + error);
  }
  // Applied in the order given; the first one refused ends the conversion, and the command filled
  // so far is dropped.
  for (const std::string& assignment : arguments.assignments) {
    if (!applyOptionAssignment(command.driver, assignment, error)) {
      return failure("spcball monitor: " + error);
    }
  }
  ParsedCommandLine parsed;
  parsed.command = std::move(command);
  return parsed;
}

ParsedCommandLine simulateCommand(const SimulateArguments& arguments) {
  SimulateCommand command;
  // A reference into `command`, so everything set through it has to be set before the command is
  // moved into the result.
  sim::SimulatorOptions& options = command.simulator;
  if (!arguments.scriptPath.empty()) {
    std::string error;
    // Loaded here just to find errors while they can still be reported as a usage error. The
    // script itself is discarded and the path alone is kept.
    if (!sim::loadScript(arguments.scriptPath, error)) {
      return failure("spcball simulate: " + error);
    }
    options.scriptPath = arguments.scriptPath;
  }
  options.paced = !arguments.noPacing;
  options.loop = !arguments.once;
  options.faults.noiseBytesPerSecond = arguments.noise;
  options.faults.dropProbability = arguments.drop;
  options.faults.overlongRunsPerMinute = arguments.overlong;
  options.faults.resetReplyMissing = arguments.noResetReply;
  // The options are plain counts of milliseconds; the conversion gives them their unit, here and
  // in the two unplug times.
  options.faults.resetReplyDelay = std::chrono::milliseconds(arguments.resetDelay);
  options.faults.unplugEvery = std::chrono::milliseconds(arguments.unplugEvery);
  options.faults.unplugFor = std::chrono::milliseconds(arguments.unplugFor);
  options.faults.seed = arguments.seed;
  ParsedCommandLine parsed;
  parsed.command = std::move(command);
  return parsed;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  try {
    CLI::App app(kDescription, "spcball");
    // Exactly one subcommand is required, which the choice after the parse relies on.
    app.require_subcommand(1);
    // Declared at this level, outside the inner try, because the parser writes to them during the
    // parse and they are read after it.
    MonitorArguments monitorArguments;
    SimulateArguments simulateArguments;
    CLI::App* monitor =
        app.add_subcommand("monitor", "Bring a Spaceball up and show its events until stopped");
    CLI::App* simulate = app.add_subcommand(
        "simulate", "Run a simulated Spaceball on a pseudo-terminal and print its path");
    defineMonitor(*monitor, monitorArguments);
    defineSimulate(*simulate, simulateArguments);

    // CLI11 would only say that a subcommand is required.
    if (arguments.size() > 1 && !arguments[1].empty() && arguments[1][0] != '-' &&
        arguments[1] != "monitor" && arguments[1] != "simulate") {
      // Only the first argument is examined, and one that starts with "-" is left to CLI11. The
      // known names are written out both in the condition and in this message, so a new subcommand
      // has to be added to each.
      return failure("spcball: unknown subcommand \"" + arguments[1] +
                     "\" (known: monitor, simulate)\nRun with --help for more information.");
    }
    // CLI11 reads the vector from its back.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    // The program's name is last after the reversal and must not be parsed: {"spcball",
    // "simulate", "--once"} becomes {"--once", "simulate"}. An empty list stays empty and ends in
    // CLI11's error for a missing subcommand.
    if (!reversed.empty()) {
      reversed.pop_back();
    }
    try {
      app.parse(reversed);
    } catch (const CLI::ParseError& error) {
      std::ostringstream out;
      std::ostringstream err;
      // CLI11 throws for --help as well, with status 0. exit() writes the text to the streams
      // given and returns the status without ending the process.
      const int status = app.exit(error, out, err);
      ParsedCommandLine parsed;
      // CLI11 has a different status for each kind of error; they are all brought down to the one
      // usage status.
      parsed.exitCode = status == 0 ? kExitSuccess : kExitUsage;
      parsed.message = status == 0 ? out.str() : err.str();
      return parsed;
    }
    if (monitor->parsed()) {
      return monitorCommand(monitorArguments);
    }
    // One subcommand was parsed and it was not monitor, so it is simulate.
    return simulateCommand(simulateArguments);
  } catch (const std::exception& error) {
    // For exceptions that are not parse errors, which the inner handler lets pass.
    return failure(std::string("spcball: ") + error.what());
  }
}

}  // namespace spcball::tools
