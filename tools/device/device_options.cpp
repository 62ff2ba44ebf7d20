/*
 * Defines the port and driver options for a command's parser and later merges their values with
 * the configuration file into one DeviceOptions. While parsing, CLI11 writes plain values and
 * "given" flags into DeviceArguments; readDeviceOptions works from that struct alone, so it can
 * run again without the parser. Later layers win by being assigned last: what DeviceOptions
 * already holds, then the file, then the command line. The order of the steps in readDeviceOptions
 * is therefore the precedence rule.
 */
#include "tools/device/device_options.h"

#include <algorithm>

#include "tools/config/config_location.h"
#include "tools/config/config_values.h"
#include "tools/config/port_settings.h"
#include "tools/options/option_values.h"

namespace spcball::tools {
namespace {

// Built from kLineRates, so the values --rate accepts follow that table.
std::vector<std::string> lineRateChoices() {
  std::vector<std::string> choices;
  for (const int rate : kLineRates) {
    choices.push_back(std::to_string(rate));
  }
  return choices;
}

}  // namespace

const char* const kConfigFileHelp =
    "Configuration: the --config file, else $XDG_CONFIG_HOME/spcball/config.toml\n"
    "(~/.config/spcball/config.toml), else /etc/spcball/config.toml; a missing default file is\n"
    "no error. Top-level keys device = \"PATH\" and rate = BPS set the port; --device and --rate\n"
    "win over them. --debug says which file was read. See spcball.toml(5).";

// Each key is padded to the longest one plus two spaces, which lines up the meanings: with a
// longest key of 11 characters, a key of 9 gets 11 - 9 + 2 = 4 spaces. The unsigned subtraction
// cannot wrap, because keyWidth is the maximum over the same table.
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
    // option.value is a pointer to a DriverSettings member, read here from a default-constructed
    // object, so the help shows the defaults the struct really has.
    help += "  " + std::string(option.key) + std::string(keyWidth - option.key.size() + 2, ' ') +
            std::string(option.meaning) + " (default " + (defaults.*(option.value) ? "on" : "off") +
            ")\n";
  }
  return help +
         "TransEnable and RotEnable are on unless you turn them off. Values: on/off, true/false,\n"
         "yes/no or 1/0. --option settings override the configuration file.";
}

// The callbacks hold `arguments` by reference, so it has to outlive the parsing.
CLI::Option* definePortOptions(CLI::App& command, DeviceArguments& arguments) {
  CLI::Option* device =
      command
          .add_option("--device", arguments.device,
                      "Serial port of the Spaceball, e.g. /dev/ttyS0 or /dev/ttyUSB0. Without it, "
                      "the configuration file's device; without either, a built-in simulated "
                      "Spaceball is started")
          ->type_name("PATH")
          ->each([&arguments](const std::string&) { arguments.deviceGiven = true; });
  command
      .add_flag("--simulator", arguments.simulator,
                "Use the built-in simulated Spaceball, even when the configuration file names a "
                "device")
      ->excludes(device);
  // The order of this chain matters: CLI11 runs an option's validators on the value passed to
  // default_val, and `each` is added as one of them. Attached before default_val, it would set
  // rateGiven without any --rate on the command line.
  command
      .add_option("--rate", arguments.rate,
                  "Line rate in bits per second, set after the driver has checked the device "
                  "at 9600: a Spaceball comes up only at 9600 (the default); another rate "
                  "suits only a device that follows the host's rate, such as the built-in "
                  "simulated one")
      ->check(oneOf("a line rate in bits per second", lineRateChoices()))
      ->default_val(9600)
      ->type_name("BPS")
      ->each([&arguments](const std::string&) { arguments.rateGiven = true; });
  return device;
}

void defineDriverOptions(CLI::App& command, DeviceArguments& arguments,
                         const std::string& configHelp) {
  command.add_flag("--debug", arguments.debug, "Write the driver's debug messages to the log");
  command
      .add_option("--log", arguments.logPath,
                  "Append all of the messages, the driver's and the host's too, to FILE "
                  "instead of standard error")
      ->type_name("FILE");
  // One value per --option, so that a word after KEY=VALUE is not swallowed as another setting;
  // take_all keeps repeated options, in the order given.
  command.add_option("--option", arguments.assignments, "Set a driver option (see below)")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false)
      ->take_all();
  command.add_option("--config", arguments.configPath, configHelp)->type_name("FILE");
}

// On failure `options` and `config` may already hold part of the new settings, so a caller that
// reloads should read into fresh objects.
bool readDeviceOptions(const DeviceArguments& arguments,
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
    // The order protects the dereference: *config is evaluated after the check that the file was
    // read.
    if (!config || !applyDriverConfig(options.driver, *config, *options.configPath, error) ||
        !applyPortConfig(port, *config, *options.configPath, error)) {
      return false;
    }
    // Assigned even when the file names no device, which clears an earlier value; the rate, in
    // contrast, keeps its earlier value when the file has none.
    options.device = port.device;
    if (port.deviceLine) {
      options.deviceNamedAt = *options.configPath + ":" + std::to_string(*port.deviceLine);
    }
    options.rate = port.rate.value_or(options.rate);
  }
  if (arguments.deviceGiven) {
    // An unset variable in a service's command line gives an empty path; taking that for "no
    // device" would feed demonstration motion to the applications.
    if (arguments.device.empty()) {
      error =
          "--device \"\": the device path is empty; name the serial port (such as "
          "/dev/ttyUSB0), or give --simulator for the built-in simulated Spaceball";
      return false;
    }
    options.device = arguments.device;
    options.deviceNamedAt.reset();
  }
  // An empty device is what makes openDevice start the simulator, so this has to come after the
  // file's device was stored.
  if (arguments.simulator) {
    options.device.reset();
    options.deviceNamedAt.reset();
  }
  // Tests the flag and not the value, since arguments.rate is 9600 even when --rate was left out.
  // A file with rate = 19200 keeps 19200 without --rate, and an explicit --rate 9600 still
  // overrides it.
  if (arguments.rateGiven) {
    options.rate = arguments.rate;
  }
  options.debug = arguments.debug;
  if (!arguments.logPath.empty()) {
    options.logPath = arguments.logPath;
  }
  // Applied one by one after the file's settings; the first bad assignment ends the reading, with
  // the ones before it already applied.
  for (const std::string& assignment : arguments.assignments) {
    if (!applyOptionAssignment(options.driver, assignment, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace spcball::tools
