// What the readers of the configuration file share: the file read and parsed once for all of
// them, and its values read and quoted in messages.
#ifndef TOOLS_CONFIG_CONFIG_VALUES_H_
#define TOOLS_CONFIG_CONFIG_VALUES_H_

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace spcball::tools {

// The table of the configuration file that holds the event server's own settings (see
// tools/config/serve_settings.h). Every other top-level key but kPortKeys is a driver option.
inline constexpr std::string_view kServeTable = "serve";

// The top-level keys that set the serial port (tools/config/port_settings.h) rather than the
// driver.
inline constexpr std::string_view kDeviceKey = "device";
inline constexpr std::string_view kRateKey = "rate";
inline constexpr std::array<std::string_view, 2> kPortKeys{kDeviceKey, kRateKey};

// `text` parsed as a TOML document that `sourceName` names in messages; a document that does not
// parse is an error that gives the line of the fault.
std::optional<toml::table> parseConfigText(std::string_view text, std::string_view sourceName,
                                           std::string& error);

// Runs `read` (which answers whether it read, and fills the contents or the error) on a thread of
// its own and waits for it `limit` at most. Past that, or when no thread can be started, the
// error is "`what`: ..." and false is answered; the thread is left to end by itself. What `read`
// throws is thrown here.
bool readWithin(std::chrono::milliseconds limit,
                std::function<bool(std::string& contents, std::string& error)> read,
                std::string& contents, std::string& error, const std::string& what);

// The file at `path` read and parsed as parseConfigText does, named by its path. A file that
// cannot be read, is far too large to be a configuration, is no regular file (only /dev/null
// stands for an empty one) or does not answer within a few seconds is an error that names it.
std::optional<toml::table> readConfigFile(const std::string& path, std::string& error);

// `text` in double quotes, with quotes, backslashes and control characters escaped, so that a
// stray byte in a file cannot garble the terminal.
std::string quoted(std::string_view text);

// "FILE:LINE: ", the start of a message about the value or key at `where`.
std::string sourceLine(std::string_view sourceName, const toml::source_region& where);

// A TOML boolean, the integers 0 and 1, or a string that host::parseBoolean reads.
std::optional<bool> tomlBoolean(const toml::node& node);

// A string quoted, an integer as written, other values by their kind ("a table").
std::string describeNode(const toml::node& node);

}  // namespace spcball::tools

#endif  // TOOLS_CONFIG_CONFIG_VALUES_H_
