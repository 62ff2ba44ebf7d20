/*
 * Declares the subcommand's options on a CLI11 app and turns the parsed values into simulator
 * options. The work is split around the parse: defineSimulate binds each option to a field of
 * SimulateArguments before it, and readSimulateCommand copies those fields into a SimulateCommand
 * after it. Faults in a single value are caught during the parse by the checks attached to the
 * options, so the second step is left with one thing that can fail, loading the script.
 */
#include "tools/simulate/simulate_options.h"

#include <chrono>
#include <limits>

#include "sim/script.h"
#include "tools/options/option_values.h"

namespace spcball::tools {
namespace {

// An example of the glitch rule: x from 0 straight to 8000 grows by 8000, so it moves 1000 a
// packet, while 0, 5000, 8000 grows by 5000 and 3000 and passes.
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

// No upper limit for a rate: the simulator sends what the line can carry.
constexpr double kUnbounded = std::numeric_limits<double>::max();

}  // namespace

// CLI11 keeps references to the fields, so `arguments` must outlive the parse. An option that is
// not given leaves its field as SimulateArguments initialises it.
void defineSimulate(CLI::App& simulate, SimulateArguments& arguments) {
  simulate.footer(kSimulateFooter);
  // Zero is not in the list, so a rate of 0 after the parse means that the option was not given.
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
  // The transform rewrites the text before CLI11 converts it to the int field, which counts
  // milliseconds: 1.5s has to arrive as 1500.
  simulate
      .add_option("--reset-delay", arguments.resetDelay,
                  "Answer a reset this much later (past about 450ms a host misses it)")
      ->transform(duration("a reset delay", std::chrono::milliseconds(0), std::chrono::hours(1)))
      ->type_name("TIME");
  // 24 hours are 86,400,000 ms, which an int holds.
  simulate
      .add_option("--unplug-every", arguments.unplugEvery,
                  "Unplug the device this long after each plugging in (0: never)")
      ->transform(
          duration("a time between unplugs", std::chrono::milliseconds(0), std::chrono::hours(24)))
      ->type_name("TIME");
  // The default_str is only the text shown in the help; the value itself is the 2000 of
  // SimulateArguments, and the two must be changed together. The limit of 1ms rules out a zero.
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

bool readSimulateCommand(const SimulateArguments& arguments, SimulateCommand& command,
                         std::string& error) {
  sim::SimulatorOptions& options = command.simulator;
  if (!arguments.scriptPath.empty()) {
    // Loaded here to find a faulty script before the simulator starts and to collect its notes.
    // The loaded script is dropped: the simulator gets only the path.
    if (!sim::loadScript(arguments.scriptPath, error, &command.scriptNotes)) {
      return false;
    }
    options.scriptPath = arguments.scriptPath;
  }
  // Otherwise lineRate keeps the default of SimulatorOptions.
  if (arguments.rate > 0) {
    options.lineRate = arguments.rate;
  }
  // The flags say what to leave out, the simulator's options what to do, hence the negation:
  // --once gives loop = false.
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
  return true;
}

}  // namespace spcball::tools
