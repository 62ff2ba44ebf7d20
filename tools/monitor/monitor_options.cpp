/*
 * Binds the monitor's options to the fields of a MonitorArguments, then turns those fields into a
 * MonitorCommand. CLI11 writes through references taken by defineMonitor, so the arguments object
 * has to outlive the parse, and readMonitorCommand makes sense only after it. The device settings
 * are read first, together with the configuration file, and the monitor's own choices are added
 * last.
 */
#include "tools/monitor/monitor_options.h"

#include "tools/config/serve_settings.h"
#include "tools/options/option_values.h"

namespace spcball::tools {
namespace {

constexpr const char* kMonitorButtons =
    "Buttons are numbered 1 to 12, as on the device, in the live view and the text format;\n"
    "the JSON field \"buttons\" is a bit set in which bit 0 (value 1) is button 1 and bit 11\n"
    "(value 2048) is button 12.";

constexpr const char* kMonitorExit =
    "Bringing the device up takes about 5.5 s. Exit status: 0 when stopped (Ctrl-C, q, or\n"
    "--count reached), 1 when the device does not come up (unless --wait), 2 for bad options or\n"
    "files.";

}  // namespace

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
  // The range starts at 1 because readMonitorCommand takes a count of 0 to mean that the option
  // was not given.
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

bool readMonitorCommand(const MonitorArguments& arguments,
                        const std::vector<std::string>& defaultConfigFiles, MonitorCommand& command,
                        std::string& error) {
  std::optional<toml::table> config;
  // The monitor has no use for the [serve] table, but takes no file that serve would refuse.
  ServeSettings unused;
  // The order matters: the first call fills `config`, and the second runs only if that succeeded
  // and a table is there. `command.configPath` is dereferenced without a check, so it must be set
  // whenever `config` is.
  if (!readDeviceOptions(arguments.common, defaultConfigFiles, command, config, error) ||
      (config && !readServeSettings(*config, *command.configPath, unused, error))) {
    return false;
  }
  // Without --format the string is empty and the command keeps kAutomatic, which runMonitor
  // settles once it knows whether it is on a terminal.
  if (arguments.format == "text") {
    command.format = OutputFormat::kText;
  } else if (arguments.format == "json") {
    command.format = OutputFormat::kJson;
  }
  if (arguments.count > 0) {
    command.count = arguments.count;
  }
  command.wait = arguments.wait;
  return true;
}

}  // namespace spcball::tools
