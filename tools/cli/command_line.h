// The `spcball` command line read into what each subcommand needs. Parsing never exits, prints
// or throws: help and errors come back as text with the exit status to end on, so the whole of
// it can be tested (and fuzzed) without running a device.
#ifndef TOOLS_CLI_COMMAND_LINE_H_
#define TOOLS_CLI_COMMAND_LINE_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridges/spnav/profiles.h"
#include "bridges/spnav/server.h"
#include "bridges/spnav/shaping.h"
#include "bridges/spnav/socket_path.h"
#include "sim/simulator.h"
#include "tools/config/driver_settings.h"

namespace spcball::tools {

// Exit statuses of the tool.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitDeviceFailed = 1;  // the device did not come up, or went for good
inline constexpr int kExitUsage = 2;         // bad options, configuration or files

enum class OutputFormat {
  kAutomatic,  // the live view on a terminal, text lines otherwise
  kText,
  kJson
};

// What every command that brings a device up takes.
// The only rate at which the driver brings a device up: it checks every device at this rate
// before it sets the configured one.
inline constexpr int kBringUpRate = 9600;

// The command as the user ran it, for the commands that messages suggest: the path given
// ("build/tools/spcball"), or "spcball" when it was found on the PATH.
std::string programAsInvoked(const std::string& argumentZero);

struct DeviceOptions {
  std::optional<std::string> device;  // none: start the built-in simulated device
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

struct MonitorCommand : DeviceOptions {
  OutputFormat format = OutputFormat::kAutomatic;
  std::optional<std::uint64_t> count;
  bool wait = false;  // keep trying a device that does not come up, instead of exiting
};

// What `serve` hands applications without a configuration: the axes in the applications' frame
// and the device's full deflection as spnav::kApplicationFullScale, nothing else changed.
inline spnav::Shaping applicationShaping() {
  spnav::Shaping shaping;
  shaping.frame = spnav::Frame::kApplication;
  shaping.fullScale = spnav::kApplicationFullScale;
  return shaping;
}

struct ServeCommand : DeviceOptions {
  // --socket; without it the path is chosen from the environment at start
  // (spnav::chooseSocketPath), where it may be missing.
  std::optional<std::string> socketPath;
  mode_t socketMode = spnav::kDefaultSocketMode;
  std::size_t clientsPerUser = spnav::kDefaultClientsPerUser;
  // The built-in simulated device's (--script); unused with a device.
  sim::SimulatorOptions simulator;
  // Scaled for libspnav applications, then the [serve] table of --config.
  spnav::Shaping shaping = applicationShaping();
  // The whole command line, from the program's name on, and the default configuration files:
  // read again, with the configuration file they lead to, when the running server is told to
  // reload.
  std::vector<std::string> commandLine;
  std::vector<std::string> defaultConfigFiles;
  std::vector<spnav::Profile> profiles;  // its [serve.profile.NAME] tables, over the same start
  // The --script's motion steps that the driver's glitch limiter holds back (sim::loadScript).
  std::vector<std::string> scriptNotes;
  // --check-config: print what each client would get and exit, without serving.
  bool checkConfig = false;
};

struct SimulateCommand {
  sim::SimulatorOptions simulator;
  // The script's motion steps that a host's glitch limiter holds back (sim::loadScript).
  std::vector<std::string> scriptNotes;
};

struct DetectCommand {
  std::vector<std::string> ports;  // none: the system's USB-serial adapters (and, with `all`,
                                   // its built-in ports)
  bool all = false;
  // The rates tried after the configuration's 9600, in order.
  std::vector<int> rates{1200, 2400, 4800, 19200};
  OutputFormat format = OutputFormat::kText;
  bool debug = false;
  // Where the report suggests putting the device: the first of the default configuration files.
  std::string configFile;
  std::string program = "spcball";  // programAsInvoked
};

struct ParsedCommandLine {
  std::variant<std::monostate, MonitorCommand, ServeCommand, SimulateCommand, DetectCommand>
      command;
  // When `command` holds no command: the status to exit with, kExitSuccess after help and
  // kExitUsage after an error.
  int exitCode = kExitSuccess;
  // Help (for standard output) or an error message (for standard error), ending in a newline.
  std::string message;
};

// Reads a --rates list, rates separated by commas ("4800,9600"), each one the driver can set;
// a rate given twice counts once. On failure `error` says what is wrong.
bool parseRateList(const std::string& text, std::vector<int>& rates, std::string& error);

// `arguments` begins with the program's name, as argv does. Without --config, the first of
// `defaultConfigFiles` that exists is read (tools/config/config_location.h); none is no error.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& defaultConfigFiles = {});

}  // namespace spcball::tools

#endif  // TOOLS_CLI_COMMAND_LINE_H_
