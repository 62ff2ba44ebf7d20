// What `spcball tune`'s view was started with, what it is doing and what it says: shared by the
// parts that draw it, take its keys, put its changes in force and save them.
#ifndef TOOLS_TUNE_TUNE_STATE_H_
#define TOOLS_TUNE_TUNE_STATE_H_

#include <string>
#include <utility>

#include "bridges/spnav/shaping.h"

namespace spcball::tools {

struct TuneViewOptions {
  std::string configPath;
  std::string socketPath;
  std::string asRoot;  // the command run again with sudo, for advice
  bool profileExists = true;
  bool mayChangeSettings = true;
  // In force when the view started: what "discard" goes back to.
  spnav::Shaping startShaping;
  // Set when the file the view saves into is not the one the server reads.
  std::string note;
  // Who runs the server, when it is another user and names the file: saving asks first.
  std::string serverUser;
};

enum class TuneMode {
  kGrid,    // moving through the settings and changing them
  kHelp,    // the keys shown instead of the settings
  kTyping,  // a value for the chosen setting
  // Questions asked before something is lost or written where it should not be.
  kAskQuit,
  kAskOverwrite,
  kAskReadOnly,
  kAskServersFile,
};

enum TuneColour : short { kGaugeColour = 1, kErrorColour = 2, kChangedColour = 3 };

struct TuneState {
  explicit TuneState(const spnav::Shaping& start) : inForce(start), discardTo(start) {}

  void say(std::string text, bool error = false) {
    message = std::move(text);
    messageIsError = error;
  }

  TuneMode mode = TuneMode::kGrid;
  bool buttonsShown = false;  // the buttons page in place of the settings
  std::string typed;          // while typing
  std::string message;
  bool messageIsError = false;
  std::string readOnlyReason;  // why the file cannot be written, while asking what to do
  spnav::Shaping inForce;      // what the server has for the profile's clients
  // What discarding the changes gives the clients: what they had when the view started, or
  // what the server read from the file last saved.
  spnav::Shaping discardTo;
  bool serverLost = false;
  bool serversFileConfirmed = false;
  bool quitOnceSaved = false;  // "save and quit", while a question about saving is asked
  bool done = false;
  bool printLines = false;  // on quitting: the lines to add by hand
};

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_TUNE_STATE_H_
