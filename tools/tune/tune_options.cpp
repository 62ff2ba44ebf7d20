/*
 * Declares the options of `spcball tune` to CLI11 and turns what was parsed into a TuneCommand.
 * defineTune() has to run before the command line is parsed, and the TuneArguments given to it
 * must outlive the parse, since CLI11 writes into its strings. readTuneCommand() comes after the
 * parse and refuses only a profile name given as empty.
 */
#include "tools/tune/tune_options.h"

namespace spcball::tools {
namespace {

constexpr const char* kTuneFooter =
    "A full-screen view of a running `spcball serve`: the device's six axes beside what the\n"
    "profile's applications receive, and the profile's settings, which change live for them as\n"
    "you go. Arrows (or h, j, k, l) move between the settings, + and - change one by a step\n"
    "(PgUp and PgDn by ten), Enter types a value, s saves, r reverts, q quits (asking when\n"
    "changes are not saved), ? shows the keys.\n"
    "\n"
    "Changes last until the server reads its configuration again; s writes them into the file,\n"
    "rewriting only the lines of the keys that changed, and has the server read it. Only root and\n"
    "the service's user may change the settings of a running service: run `sudo spcball tune`.\n"
    "\n"
    "Exit status: 0 when quit, 1 when no server answers, 2 for bad options or files.";

}  // namespace

void defineTune(CLI::App& tune, TuneArguments& arguments) {
  tune.footer(kTuneFooter);
  // The option itself is kept because the string alone cannot tell `--profile ""` from no
  // --profile: both leave it empty, but only the first has a count above 0. readTuneCommand()
  // reads through this pointer, so it must be set first.
  arguments.profileOption =
      tune.add_option("--profile", arguments.profile,
                      "Tune the profile of the applications that call themselves NAME (as its "
                      "[serve.profile.NAME] table names them; made when missing) instead of the "
                      "[serve] shaping")
          ->type_name("NAME");
  tune.add_option("--socket", arguments.socketPath,
                  "The server's socket, as given to `spcball serve --socket`; else "
                  "$SPNAV_SOCKET, else /run/spnav.sock, else $XDG_RUNTIME_DIR/spnav.sock")
      ->type_name("PATH");
  tune.add_option("--config", arguments.configPath,
                  "Save into this file instead of the one the server reads")
      ->type_name("FILE");
}

bool readTuneCommand(const TuneArguments& arguments, TuneCommand& command, std::string& error) {
  // An unset variable in a script gives an empty name, which would tune every application
  // without a profile instead.
  if (arguments.profileOption->count() > 0 && arguments.profile.empty()) {
    error =
        "--profile \"\": the profile name is empty; give the name its applications call "
        "themselves (such as FreeCAD), or leave --profile out to tune the [serve] shaping";
    return false;
  }
  command.profile = arguments.profile;
  // An empty path leaves the optional unset, so `--socket ""` means the same as no --socket,
  // unlike an empty profile name.
  if (!arguments.socketPath.empty()) {
    command.socketPath = arguments.socketPath;
  }
  if (!arguments.configPath.empty()) {
    command.configPath = arguments.configPath;
  }
  return true;
}

}  // namespace spcball::tools
