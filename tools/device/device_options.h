// The options of the commands that bring a device up (monitor and serve): the port, the driver
// options, the log and the configuration file, read from the file first and then from the
// command line, with the help that explains them.
#ifndef TOOLS_DEVICE_DEVICE_OPTIONS_H_
#define TOOLS_DEVICE_DEVICE_OPTIONS_H_

#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>
#include <CLI/CLI.hpp>

#include "tools/config/driver_settings.h"
#include "tools/options/command_options.h"

namespace spcball::tools {

// What every command that brings a device up takes.
struct DeviceOptions {
  std::optional<std::string> device;  // none: start the built-in simulated device
  // "FILE:LINE" when the configuration file named the device and the command line did not.
  std::optional<std::string> deviceNamedAt;
  int rate = kBringUpRate;
  std::string program = "spcball";  // programAsInvoked
  bool debug = false;
  std::optional<std::string> logPath;
  DriverSettings driver;  // the defaults, then the configuration file, then each --option
  // The configuration file that was read: --config's, else the first default file that exists.
  std::optional<std::string> configPath;
  // The default files looked for, when none of them was there and --config named none.
  std::vector<std::string> configLookedFor;
};

// Where the command's parser puts the device options as it reads them: plain values, which may be
// read again (a reload) after the parser is gone.
struct DeviceArguments {
  std::string device;
  bool deviceGiven = false;
  int rate = 9600;
  bool rateGiven = false;
  bool simulator = false;
  bool debug = false;
  std::string logPath;
  std::vector<std::string> assignments;
  std::string configPath;
};

// Where the configuration file is looked for, and what its port keys do.
extern const char* const kConfigFileHelp;

// One line for each of kDriverOptions, with what it does and its default, so that the help
// cannot leave out an option the driver reads.
std::string driverOptionsHelp();

// --device, --simulator and --rate; answers --device, which other options may exclude.
CLI::Option* definePortOptions(CLI::App& command, DeviceArguments& arguments);

// --debug, --log, --option and --config, the last with `configHelp`.
void defineDriverOptions(CLI::App& command, DeviceArguments& arguments,
                         const std::string& configHelp);

// The device options: the configuration file's (the one --config names, else the first of
// `defaultConfigFiles` that exists), then the command line's. `config` gets the file's document,
// for the command's own settings. On failure `error` says why.
bool readDeviceOptions(const DeviceArguments& arguments,
                       const std::vector<std::string>& defaultConfigFiles, DeviceOptions& options,
                       std::optional<toml::table>& config, std::string& error);

}  // namespace spcball::tools

#endif  // TOOLS_DEVICE_DEVICE_OPTIONS_H_
