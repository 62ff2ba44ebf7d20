/*
 * Turns the argument list of `spcball` into one command ready to run, or into a message and an
 * exit status. The first argument picks the subcommand, the rest is checked for options left
 * without a value, CLI11 then parses it all, and the filled argument structs are converted into
 * the command. The two checks ahead of CLI11 can each end the run with a message more specific
 * than the parser's own. Help, version text and errors travel back through the same result type as
 * a command does. The parser writes into structs that live beside it in one object, so that object
 * has to last until the conversion is done.
 */
#include "tools/cli/command_line.h"

#include <exception>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>

#include "tools/config/config_values.h"
#include "tools/options/option_values.h"

namespace spcball::tools {
namespace {

constexpr const char* kDescription =
    "Runs a Spaceball six-axis controller on a serial port, or a simulated one.";

constexpr const char* kVersion = "spcball " SPCBALL_VERSION;

// `command` stays std::monostate here, which is how a caller sees that there is nothing to run and
// that the message is to be printed. The newline is added here, so callers pass text without one.
ParsedCommandLine failure(const std::string& message) {
  ParsedCommandLine parsed;
  parsed.exitCode = kExitUsage;
  parsed.message = message + "\n";
  return parsed;
}

// The command that `read` makes of the subcommand's arguments, or its error after the command's
// name.
template <typename Command, typename Read>
ParsedCommandLine commandOrFailure(const std::string& commandName, const Read& read) {
  // `read` fills this object in place. When it returns false, whatever it had filled in by then is
  // dropped with the object and the error text alone goes back.
  Command command;
  std::string error;
  if (!read(command, error)) {
    return failure(commandName + ": " + error);
  }
  ParsedCommandLine parsed;
  parsed.command = std::move(command);
  return parsed;
}

// CLI11 keeps long names without their dashes, so they are put back to compare with what was
// typed. An option that has a short name alone adds nothing to the list.
std::vector<std::string> optionNames(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      names.push_back("--" + name);
    }
  }
  return names;
}

std::vector<std::string> subcommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  // The empty filter selects all subcommands defined. Called without an argument, get_subcommands
  // would give those that were parsed, and there are none before the parse.
  for (const CLI::App* command : app.get_subcommands({})) {
    names.push_back(command->get_name());
  }
  return names;
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

// "unknown option --devce; did you mean --device?", or where to look when nothing is near.
std::string unknownOption(const std::string& given, const CLI::App& command,
                          const std::string& commandName) {
  // Drops a value given with "=", so `--devce=/dev/ttyS0` is compared as "--devce". Without "=",
  // find gives npos and the whole text is kept.
  const std::string name = given.substr(0, given.find('='));
  const auto nearest = nearestName(name, optionNames(command));
  return "unknown option " + tools::quoted(name) +
         (nearest ? "; did you mean " + *nearest + "?" : "; see " + commandName + " --help");
}

// The one line for a parse error: which option or argument, what was given, what to do.
std::string describeParseError(const CLI::ParseError& error, const CLI::App& app,
                               const CLI::App* command, const std::string& commandName) {
  const std::string what = error.what();
  // Suggestions and type names come from the options of the chosen subcommand, or from the
  // program's own when none was chosen.
  const CLI::App& scope = command != nullptr ? *command : app;
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    for (const CLI::App* each : {command, &app}) {
      if (each == nullptr) {
        continue;
      }
      // Leftovers that look like options are reported ahead of plain words, because a misspelt
      // option leaves its value over too: in `--devce /dev/ttyS0` the fault is the first word, not
      // the path. A lone "-" counts as a plain word.
      for (const std::string& extra : each->remaining()) {
        if (extra.size() > 1 && extra[0] == '-') {
          return unknownOption(extra, scope, commandName);
        }
      }
      if (!each->remaining().empty()) {
        return "unexpected argument " + tools::quoted(each->remaining().front()) + "; see " +
               commandName + " --help";
      }
    }
  }
  if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
    // CLI11 says "Could not convert: --NAME = VALUE" for a value no check looked at first.
    const std::string lead = "Could not convert: ";
    // Takes CLI11's message apart. In "Could not convert: --rate = fast" the lead is 19 characters
    // and " = " is found at 25, so the name is "--rate" and the value, from 28 on, is "fast". A
    // message of another form falls through to the end and is returned as it is.
    const std::size_t equals = what.find(" = ");
    if (what.starts_with(lead) && equals != std::string::npos) {
      return what.substr(lead.size(), equals - lead.size()) + ": " +
             tools::quoted(what.substr(equals + 3)) + " does not read as its value; see " +
             commandName + " --help";
    }
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    // CLI11 puts the option's name before the first colon of this message. If that text names no
    // option in scope, the lookup gives null and CLI11's own wording is used.
    const std::string name = what.substr(0, what.find(':'));
    if (const CLI::Option* option = scope.get_option_no_throw(name)) {
      return name + ": no value given; give " + option->get_type_name() + " (see " + commandName +
             " --help)";
    }
  }
  // Limited to the case without a subcommand, since a subcommand may raise the same error for a
  // required option of its own, and a list of commands would not answer that.
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && command == nullptr) {
    return "a command is required: " + listed(subcommandNames(app)) + " (see spcball --help)";
  }
  return what;
}

// CLI11 takes whatever follows an option as its value, another option too: `--device --count 3`
// would make "--count" the device and leave "3" over. The option given no value is the fault.
std::optional<std::string> optionWithoutValue(const std::vector<std::string>& arguments,
                                              const CLI::App& command,
                                              const std::string& commandName) {
  // Gives the option that an argument names, or null. A value such as "-5" begins with a dash too,
  // and is held to be an option just when the subcommand has one of that name.
  const auto knownOption = [&](const std::string& argument) -> const CLI::Option* {
    if (!argument.starts_with("-")) {
      return nullptr;
    }
    return command.get_option_no_throw(argument.substr(0, argument.find('=')));
  };
  // Starts at 2, past the program's name and the subcommand, and stops before the last argument
  // because each step looks at the one after it. An option that ends the line is left to CLI11,
  // whose ArgumentMismatch describeParseError words in the same way.
  for (std::size_t index = 2; index + 1 < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    // After "--" the arguments are positional, whatever they look like.
    if (argument == "--") {
      break;
    }
    // An argument with "=" carries its value with it, so `--device=--count` passes.
    const CLI::Option* option =
        argument.find('=') == std::string::npos ? knownOption(argument) : nullptr;
    // Flags expect no items, so another option may follow them. For an option that needs a value,
    // a known option next to it is refused even when that is --help.
    if (option != nullptr && option->get_items_expected_min() > 0 &&
        knownOption(arguments[index + 1]) != nullptr) {
      return argument + ": no value given; give " + option->get_type_name() + " (see " +
             commandName + " --help)";
    }
  }
  return std::nullopt;
}

// The command line's parser, its subcommands, and where each puts its arguments as it reads
// them.
struct Commands {
  // Must be declared before the subcommand pointers, because their initializers call it and
  // members are initialized in the order of declaration. The app owns the subcommands; the
  // pointers are good for as long as this object is.
  CLI::App app{kDescription, "spcball"};
  MonitorArguments monitorArguments;
  ServeArguments serveArguments;
  SimulateArguments simulateArguments;
  DetectArguments detectArguments;
  TuneArguments tuneArguments;
  DesktopArguments desktopArguments;
  // The order of these declarations is the order in which the subcommands appear in help and in
  // the lists that error messages give.
  CLI::App* detect = app.add_subcommand(
      "detect", "Find the Spaceball: which serial port, which rate, or what is wrong");
  CLI::App* monitor =
      app.add_subcommand("monitor", "Bring a Spaceball up and show its events until stopped");
  CLI::App* serve = app.add_subcommand(
      "serve", "Bring a Spaceball up and serve its events to libspnav applications");
  CLI::App* simulate = app.add_subcommand(
      "simulate", "Run a simulated Spaceball on a pseudo-terminal and print its path");
  CLI::App* tune = app.add_subcommand(
      "tune", "Change a running server's shaping live, per application, and save it");
  CLI::App* desktop = app.add_subcommand(
      "desktop", "Send the keys of buttons mapped to keys in your graphical session");

  Commands() {
    app.require_subcommand(1);
    defineMonitor(*monitor, monitorArguments);
    defineServe(*serve, serveArguments);
    defineSimulate(*simulate, simulateArguments);
    defineDetect(*detect, detectArguments);
    defineTune(*tune, tuneArguments);
    defineDesktop(*desktop, desktopArguments);
    app.set_version_flag("--version", kVersion, "Print the version and exit");
    // Gives each subcommand the flag as well, so that `spcball monitor --version` answers like
    // `spcball --version`.
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
      command->set_version_flag("--version", kVersion, "Print the version and exit");
    }
  }
};

// The subcommand that the first argument names, or nothing when it names none (an option, or
// nothing at all); a word that is no subcommand, or an option that is not the command's own, is
// refused in `refusal`, since CLI11 would only say that a subcommand is required.
const CLI::App* chosenCommand(const CLI::App& app, const std::vector<std::string>& arguments,
                              std::optional<ParsedCommandLine>& refusal) {
  // Empty when the program was started without arguments. Neither branch below then applies, and
  // CLI11 reports the missing subcommand.
  const std::string first = arguments.size() > 1 ? arguments[1] : std::string();
  if (!first.empty() && first[0] != '-') {
    for (const CLI::App* each : app.get_subcommands({})) {
      if (each->get_name() == first) {
        return each;
      }
    }
    // A near name is merely suggested, never run: `spcball monitr` ends with an error.
    const auto nearest = nearestName(first, subcommandNames(app));
    refusal = failure("spcball: unknown command " + tools::quoted(first) +
                      (nearest ? "; did you mean " + *nearest + "?" : "") +
                      " (known: " + listed(subcommandNames(app)) + ")");
  } else if (first.size() > 1 &&
             app.get_option_no_throw(first.substr(0, first.find('='))) == nullptr) {
    refusal = failure("spcball: " + unknownOption(first, app, "spcball"));
  }
  return nullptr;
}

// Has CLI11 read `arguments`: nothing when they read, else the help or the version asked for, or
// the error.
std::optional<ParsedCommandLine> parseArguments(CLI::App& app,
                                                const std::vector<std::string>& arguments,
                                                const CLI::App* command,
                                                const std::string& commandName) {
  // CLI11 reads the vector from its back.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  // The program's name is last after the reversal and is not an argument: {"spcball", "monitor",
  // "--debug"} becomes {"--debug", "monitor"}.
  if (!reversed.empty()) {
    reversed.pop_back();
  }
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    // CLI11 reports a request for help or the version by throwing too, with exit code 0.
    if (error.get_exit_code() == 0) {
      std::ostringstream out;
      std::ostringstream err;
      // Despite its name this does not end the process. It writes the text to the streams given,
      // which is why they are strings here and not the standard ones.
      app.exit(error, out, err);
      ParsedCommandLine parsed;
      parsed.message = out.str();
      return parsed;
    }
    return failure(commandName + ": " + describeParseError(error, app, command, commandName));
  }
  return std::nullopt;
}

// The command of the subcommand that was read, over the configuration file.
ParsedCommandLine readChosenCommand(const Commands& commands,
                                    const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& defaultConfigFiles,
                                    const std::string& commandName) {
  // front() needs a non-empty list. That holds here, since a parse without a subcommand has
  // already ended in an error.
  const std::string program = programAsInvoked(arguments.front());
  if (commands.monitor->parsed()) {
    return commandOrFailure<MonitorCommand>(commandName, [&](auto& command, auto& error) {
      command.program = program;
      return readMonitorCommand(commands.monitorArguments, defaultConfigFiles, command, error);
    });
  }
  if (commands.serve->parsed()) {
    return commandOrFailure<ServeCommand>(commandName, [&](auto& command, auto& error) {
      command.program = program;
      return readServeCommand(commands.serveArguments, defaultConfigFiles, command, error);
    });
  }
  if (commands.detect->parsed()) {
    return commandOrFailure<DetectCommand>(commandName, [&](auto& command, auto& error) {
      command.program = program;
      return readDetectCommand(commands.detectArguments, defaultConfigFiles, command, error);
    });
  }
  if (commands.tune->parsed()) {
    return commandOrFailure<TuneCommand>(commandName, [&](auto& command, auto& error) {
      command.program = program;
      return readTuneCommand(commands.tuneArguments, command, error);
    });
  }
  // Reading this command reports no error, so it needs no commandOrFailure.
  if (commands.desktop->parsed()) {
    ParsedCommandLine parsed;
    parsed.command = readDesktopCommand(commands.desktopArguments);
    return parsed;
  }
  // Exactly one subcommand was required, so what remains is simulate. A new subcommand needs a
  // branch of its own above, or it would be read as this one.
  return commandOrFailure<SimulateCommand>(commandName, [&](auto& command, auto& error) {
    return readSimulateCommand(commands.simulateArguments, command, error);
  });
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& defaultConfigFiles) {
  try {
    Commands commands;
    std::optional<ParsedCommandLine> refusal;
    const CLI::App* command = chosenCommand(commands.app, arguments, refusal);
    if (refusal) {
      return std::move(*refusal);
    }
    const std::string commandName =
        command != nullptr ? "spcball " + command->get_name() : std::string("spcball");
    if (command != nullptr) {
      // Has to come before the parse: CLI11 would already have taken the next option as the value,
      // and its error would be about what was left over.
      if (const auto missing = optionWithoutValue(arguments, *command, commandName)) {
        return failure(commandName + ": " + *missing);
      }
    }
    if (auto ended = parseArguments(commands.app, arguments, command, commandName)) {
      return std::move(*ended);
    }
    return readChosenCommand(commands, arguments, defaultConfigFiles, commandName);
  } catch (const std::exception& error) {
    // Reached by exceptions other than parse errors, for instance from defining the options or
    // reading the configuration, so that these too come back as text.
    return failure(std::string("spcball: ") + error.what());
  }
}

}  // namespace spcball::tools
