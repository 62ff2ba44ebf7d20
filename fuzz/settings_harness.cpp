/*
 * Feeds arbitrary text to one of three parsers and reports broken rules as text.
 * runSettingsParsing splits off the selector byte and turns exceptions into a result, while
 * runParsing calls the chosen parser. Option and configuration input starts from kStart and is
 * judged by checkRejection; command lines are first screened by namesAFileThatWaits.
 */
#include "fuzz/settings_harness.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <string_view>
#include <vector>

#include "tools/cli/command_line.h"
#include "tools/config/config_values.h"
#include "tools/config/driver_settings.h"

namespace spcball::fuzzing {
namespace {

using tools::DriverSettings;

// Settings that no parse starts from by default, so that a change is seen.
constexpr DriverSettings kStart{true, false, true};

// An accepted input may change the settings freely; the comparison with kStart means that callers
// must begin from exactly that value.
std::string checkRejection(bool accepted, const DriverSettings& after, const std::string& error) {
  if (accepted) {
    return {};
  }
  if (after != kStart) {
    return "a rejected input changed the settings";
  }
  if (error.empty()) {
    return "a rejection without a message";
  }
  return {};
}

// Options such as --config and --script read the file they name while the command line is
// parsed. A terminal, pipe or device waits for input by design, so inputs that name one are left
// out; missing paths, directories and regular files are all fair game.
bool namesAFileThatWaits(const std::string& argument) {
  // Tries the whole argument and the part from the first "=" on: "--config=/dev/tty" is also
  // tested as "/dev/tty". Without an "=", min turns npos into the size and the second candidate is
  // empty.
  for (const std::string& candidate :
       {argument, argument.substr(std::min(argument.find('='), argument.size()))}) {
    const std::string path = candidate.starts_with("=") ? candidate.substr(1) : candidate;
    struct stat status {};
    if (!path.empty() && ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
        !S_ISDIR(status.st_mode)) {
      return true;
    }
  }
  return false;
}

std::string runParsing(std::uint8_t selector, std::string_view text) {
  switch (selector % 3) {
    case 0: {
      DriverSettings settings = kStart;
      std::string error;
      const bool accepted = tools::applyOptionAssignment(settings, text, error);
      return checkRejection(accepted, settings, error);
    }
    case 1: {
      DriverSettings settings = kStart;
      std::string error;
      const auto document = tools::parseConfigText(text, "fuzz.toml", error);
      // A document that did not parse is not applied, so `error` then still holds the parser's
      // message.
      const bool accepted =
          document && tools::applyDriverConfig(settings, *document, "fuzz.toml", error);
      return checkRejection(accepted, settings, error);
    }
    default: {
      std::vector<std::string> arguments{"spcball"};
      std::size_t start = 0;
      // The bound includes text.size() so that an empty text or a trailing NUL yields a last empty
      // argument: "a", NUL gives "a" and "".
      while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        arguments.emplace_back(text.substr(start, end - start));
        start = end + 1;
      }
      if (std::any_of(arguments.begin(), arguments.end(), namesAFileThatWaits)) {
        return {};
      }
      const tools::ParsedCommandLine parsed = tools::parseCommandLine(arguments);
      // No command to run means that parsing itself ended the program, so there must be a fitting
      // exit status and something to tell the user.
      if (std::holds_alternative<std::monostate>(parsed.command)) {
        if (parsed.exitCode != tools::kExitSuccess && parsed.exitCode != tools::kExitUsage) {
          return "a command line ended with exit status " + std::to_string(parsed.exitCode);
        }
        if (parsed.message.empty()) {
          return "a command line ended without help or an error message";
        }
      }
      return {};
    }
  }
}

}  // namespace

std::string runSettingsParsing(const std::uint8_t* data, std::size_t size) {
  // Without this, there would be no selector to read and size - 1 would wrap to a huge length.
  if (size == 0) {
    return {};
  }
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    return runParsing(data[0], text);
  } catch (const std::exception& exception) {
    return std::string("parsing threw: ") + exception.what();
  } catch (...) {
    return "parsing threw";
  }
}

}  // namespace spcball::fuzzing
