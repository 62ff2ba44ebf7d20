#include "tools/detect/detect_options.h"

#include <algorithm>
#include <charconv>

#include "tools/config/config_location.h"
#include "tools/config/config_values.h"
#include "tools/config/port_settings.h"
#include "tools/options/option_values.h"

namespace spcball::tools {
namespace {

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
    "Exit status: 0 when a Spaceball was found that spcball can bring up, 1 when none (or only\n"
    "one at another rate than 9600), 2 for bad options, 130 when stopped by Ctrl-C (128 and\n"
    "the signal's number).";

}  // namespace

void defineDetect(CLI::App& detect, DetectArguments& arguments) {
  detect.footer(kDetectFooter);
  detect.add_option("PORT", arguments.ports, "Serial ports to probe; without any, the system's")
      ->type_name("PORT");
  detect.add_flag("--all", arguments.all,
                  "Probe the built-in ports (/dev/ttyS*) too, not only list them");
  arguments.ratesOption =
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

bool readDetectCommand(const DetectArguments& arguments,
                       const std::vector<std::string>& defaultConfigFiles, DetectCommand& command,
                       std::string& error) {
  command.configFile = defaultConfigFiles.empty() ? kSystemConfigFile : defaultConfigFiles.front();
  command.ports = arguments.ports;
  command.all = arguments.all;
  command.debug = arguments.debug;
  command.format = arguments.format == "json" ? OutputFormat::kJson : OutputFormat::kText;
  if (arguments.ratesOption != nullptr && arguments.ratesOption->count() > 0 &&
      !parseRateList(arguments.rates, command.rates, error)) {
    error = "--rates: " + error;
    return false;
  }
  return true;
}

bool parseRateList(const std::string& text, std::vector<int>& rates, std::string& error) {
  if (text.empty()) {
    // An empty list would probe at 9600 only, which is what --rates 9600 says.
    error =
        "the list is empty; give some of 1200, 2400, 4800, 9600 and 19200, separated by commas, "
        "e.g. 4800,19200 (--rates 9600 probes at 9600 only)";
    return false;
  }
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

}  // namespace spcball::tools
