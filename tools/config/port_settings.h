// The serial port's settings that the configuration file may give as top-level keys, so that a
// service needs no command-line edits:
//
//   device = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0"
//   rate = 9600
//
// --device and --rate win over them.
#ifndef TOOLS_CONFIG_PORT_SETTINGS_H_
#define TOOLS_CONFIG_PORT_SETTINGS_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace spcball::tools {

// The line rates a Spaceball runs at, in bits per second.
inline constexpr std::array<int, 5> kLineRates{1200, 2400, 4800, 9600, 19200};

struct PortSettings {
  std::optional<std::string> device;  // none: the built-in simulated device
  std::optional<int> rate;
  std::optional<std::size_t> deviceLine;  // of the file, for the device
};

// What a command says as it brings up the device that a configuration file named, so that a
// user who gave no --device knows where it came from: `namedAt` is "FILE:LINE".
std::string deviceNamedNote(const std::string& device, const std::string& namedAt);

// What the value of the port key `key` must look like ("a line rate of ..."), or nothing for
// another key.
std::optional<std::string> portValueForm(std::string_view key);

// Reads the device and rate keys of a configuration document (tools/config/config_values.h) and
// passes over every other key (the driver options, the [serve] table). `sourceName` names the
// document in messages, which also give the line of the fault. On failure `settings` is unchanged.
bool applyPortConfig(PortSettings& settings, const toml::table& document,
                     std::string_view sourceName, std::string& error);

}  // namespace spcball::tools

#endif  // TOOLS_CONFIG_PORT_SETTINGS_H_
