/*
 * Takes the tune command from its options to its exit status. It connects to the first socket that
 * accepts, has the server watch the profile and name its configuration file, loads that file's
 * settings, checks the terminal, and then hands all of it to the full-screen view. Failures on the
 * way go to standard error and end the run before the view is made. When the view ends with a
 * request to print, the unsaved changes come out as TOML for a person to add by hand.
 */
#include "tools/tune/tune.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bridges/spnav/socket_path.h"
#include "host/services.h"
#include "host/signal_pipe.h"
#include "tools/screen/terminal_type.h"
#include "tools/tune/config_saving.h"
#include "tools/tune/tune_client.h"
#include "tools/tune/tune_settings.h"
#include "tools/tune/tune_view.h"

namespace spcball::tools {
namespace {

constexpr std::string_view kCommand = "spcball tune";

void tell(const std::string& text) {
  host::writeStandardError(std::string(kCommand) + ": " + text + "\n");
}

std::vector<std::string> socketCandidates(const TuneCommand& command) {
  return spnav::clientSocketCandidates(
      spnav::SocketPathSources::fromEnvironment(command.socketPath));
}

// The lines a person who cannot write the file adds by hand, table by table.
std::string linesToAdd(const TuneSettings& settings) {
  // Tables are kept in the order of their first change, and each is listed once. Changes to
  // [serve], [serve.x] and [serve] again give two headers, with both [serve] keys under the first,
  // because TOML does not allow a table to be defined twice.
  std::vector<std::vector<std::string>> tables;
  for (const KeySetting& change : settings.changes()) {
    if (std::find(tables.begin(), tables.end(), change.table) == tables.end()) {
      tables.push_back(change.table);
    }
  }
  std::string text;
  for (const auto& table : tables) {
    // `text` is empty just for the first table, so blank lines come between tables and not before
    // the first.
    text += (text.empty() ? "" : "\n") + tomlHeader(table) + "\n";
    for (const KeySetting& change : settings.changes()) {
      if (change.table == table) {
        text += tomlKey(change.key) + " = " + change.value + "\n";
      }
    }
  }
  return text;
}

}  // namespace

std::string commandAsRoot(const TuneCommand& command) {
  std::string text = "sudo " + command.program + " tune";
  // An empty profile stands for the [serve] table, which tune works on when no --profile is given,
  // so the option is left out.
  if (!command.profile.empty()) {
    text += " --profile " + shellWord(command.profile);
  }
  if (command.socketPath) {
    text += " --socket " + shellWord(*command.socketPath);
  }
  if (command.configPath) {
    text += " --config " + shellWord(*command.configPath);
  }
  return text;
}

std::string notPermittedMessage(const std::string& asRoot) {
  return "only root or the service's user may change its settings: run `" + asRoot + "`";
}

int runTune(const TuneCommand& command) {
  const std::string asRoot = commandAsRoot(command);
  const std::string serve =
      command.program + " serve" +
      (command.socketPath ? " --socket " + shellWord(*command.socketPath) : std::string());
  std::unique_ptr<TuneClient> client;
  std::string socketPath;
  std::string failures;
  // The constructor throws when it cannot connect, which leaves `client` null and moves on to the
  // next candidate. The reasons join into one sentence after "no server answers on": "/a (why),
  // nor on /b (why)".
  for (const std::string& path : socketCandidates(command)) {
    try {
      client = std::make_unique<TuneClient>(path);
      socketPath = path;
      break;
    } catch (const std::runtime_error& failure) {
      failures += (failures.empty() ? "" : ", nor on ") + path + " (" + failure.what() + ")";
    }
  }
  if (!client) {
    tell("no server answers on " + failures +
         ": start the service (`sudo systemctl start spcball`) or run `" + serve +
         "` in another terminal" +
         (command.socketPath ? "" : ", and give tune the --socket it prints if it is another"));
    return kExitDeviceFailed;
  }
  const auto watched = client->watch(command.profile);
  // Nothing and an empty name differ here: nothing means that the server did not answer as a
  // tunable one, while an empty name means that it answered but knows no file. The second case is
  // refused further down, unless --config names a file.
  const auto serverFile = watched ? client->configFile() : std::nullopt;
  if (!watched || !serverFile) {
    tell("the server on " + socketPath +
         " does not take tuning requests: it is no `spcball serve`, or an older one");
    return kExitDeviceFailed;
  }
  const std::string configPath = command.configPath.value_or(*serverFile);
  if (configPath.empty()) {
    tell("the server names no configuration file to save into: give one with --config FILE");
    return kExitUsage;
  }
  std::optional<TuneSettings> settings;
  try {
    // When there is no text to read, the settings start from an empty file. Whatever is thrown
    // while reading or parsing ends the run with its own message.
    settings.emplace(readFileText(configPath).value_or(""), command.profile, configPath);
  } catch (const std::exception& failure) {
    tell(failure.what());
    return kExitUsage;
  }

  std::string unsuitable;
  // Keys are read from standard input and the view is drawn on standard output, so a pipe at
  // either end rules the view out.
  if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) {
    tell("tune needs a terminal; `" + command.program +
         " serve --check-config` prints the settings");
    return kExitUsage;
  }
  if (!terminalCanDrawScreens(unsuitable)) {
    tell(unsuitable + "; tune needs a terminal that can show a full-screen view (`" +
         command.program + " serve --check-config` prints the settings)");
    return kExitUsage;
  }
  // With SIGPIPE ignored, writing to a socket whose server has gone fails with an error the code
  // can handle, where the signal would kill the process in the middle of the view.
  std::signal(SIGPIPE, SIG_IGN);
  host::SignalPipe signals({SIGINT, SIGTERM}, "termination signals",
                           "termination signals are already being handled");
  TuneViewOptions options;
  options.configPath = configPath;
  options.asRoot = asRoot;
  options.socketPath = socketPath;
  options.profileExists = watched->profileExists;
  options.mayChangeSettings = watched->mayChangeSettings;
  options.startShaping = watched->shaping;
  // A file that a server run by another user names is whatever file that user chose.
  if (const auto user = client->serverUser(); !command.configPath && user != ::geteuid()) {
    options.serverUser = user ? describeUser(*user) : "a user the system does not tell";
  }
  // Said at once, so that nobody tunes for a while before learning that saving cannot work.
  const auto problem = savingProblem(configPath);
  // There is room for one note, so the order is by weight: a file that cannot be written, any
  // other obstacle to saving, a file named by another user's server, and last a file that the
  // server does not read.
  if (problem && problem->kind == SaveOutcome::Kind::kReadOnly) {
    options.note = configPath +
                   " cannot be written by you: s offers to print the lines to add "
                   "(or quit and run `" +
                   asRoot + "`)";
  } else if (problem) {
    options.note = problem->message;
  } else if (!options.serverUser.empty()) {
    options.note = "the server runs as " + options.serverUser +
                   " and names this file: s asks before saving into it";
  } else if (command.configPath && *command.configPath != *serverFile) {
    options.note = "the server reads " + (serverFile->empty() ? "no file" : *serverFile) +
                   ", not this one: saving does not change what it reads";
  }
  // `options` is moved from here, so the code below uses the local `asRoot` and `configPath`. The
  // client, settings and signals are declared earlier and so are destroyed after the view.
  TuneView view(*client, *settings, std::move(options), signals);
  if (view.run() == TuneView::Ending::kPrintLines) {
    std::printf(
        "Add these lines to %s (or run `%s`), then have the server read it again "
        "(`sudo systemctl reload spcball`, or SIGHUP):\n\n%s",
        configPath.c_str(), asRoot.c_str(), linesToAdd(*settings).c_str());
  }
  return kExitSuccess;
}

}  // namespace spcball::tools
