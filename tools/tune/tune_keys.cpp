/*
 * Turns each key press into a change of mode, of settings or of the shared state, according to the
 * mode the view is in. A changed shaping setting goes into the settings first and is then put in
 * force through the live changes, whereas a button's action waits for the file to be saved. Saving
 * can open a question by changing the mode; the handler of the answer then calls save() again or
 * drops the attempt. Setting `done` is how a key ends the view.
 */
#include "tools/tune/tune_keys.h"

#include "tools/tune/tune.h"

#define NCURSES_NOMACROS
#include <ncurses.h>

namespace spcball::tools {
namespace {

constexpr int kEscape = 27;
// The backspace key sends 127 on some terminals and 8 on others, or arrives as KEY_BACKSPACE;
// handleTyping() takes all three.
constexpr int kDelete = 127;

bool isEnter(int key) {
  return key == '\n' || key == '\r' || key == KEY_ENTER;
}

}  // namespace

TuneKeys::TuneKeys(TuneState& state, TuneSettings& settings, ShapingPanel& panel,
                   ButtonsPanel& buttons, LiveChanges& live, TuneSaving& saving,
                   const TuneViewOptions& options)
    : state_(state),
      settings_(settings),
      panel_(panel),
      buttons_(buttons),
      live_(live),
      saving_(saving),
      options_(options) {}

void TuneKeys::handle(int key) {
  switch (state_.mode) {
    case TuneMode::kGrid:
      handleGrid(key);
      return;
    // The key that closes the help does nothing else: q goes back to the grid and does not quit.
    case TuneMode::kHelp:
      state_.mode = TuneMode::kGrid;
      return;
    case TuneMode::kTyping:
      handleTyping(key);
      return;
    case TuneMode::kAskQuit:
      answerQuit(key);
      return;
    case TuneMode::kAskOverwrite:
      answerOverwrite(key);
      return;
    case TuneMode::kAskServersFile:
      answerServersFile(key);
      return;
    case TuneMode::kAskReadOnly:
      answerReadOnly(key);
      return;
  }
}

void TuneKeys::quit() {
  if (settings_.unsaved()) {
    state_.mode = TuneMode::kAskQuit;
    return;
  }
  state_.done = true;
}

// Leaves the refusal as the message when it returns false, so callers just return.
bool TuneKeys::mayChange() {
  if (!options_.mayChangeSettings) {
    state_.say(notPermittedMessage(options_.asRoot), true);
  }
  return options_.mayChangeSettings;
}

void TuneKeys::change(int direction, bool coarse) {
  if (!mayChange()) {
    return;
  }
  settings_.step(panel_.selected(), direction, coarse);
  // The message is cleared before the change is put in force, so that clearing cannot wipe out
  // anything said by that step.
  state_.say("");
  live_.putInForce();
}

void TuneKeys::changeAction(int direction) {
  if (!mayChange()) {
    return;
  }
  const int button = buttons_.selected();
  const spnav::ButtonAction now = settings_.buttons().at(static_cast<std::size_t>(button)).action;
  std::string why;
  // The step is made by name, through the same setButton() that takes typed text, so both ways go
  // through the same checks. Nothing is put in force here, as the server takes up button actions
  // from the saved file.
  if (settings_.setButton(button, std::string(spnav::buttonActionName(nextAction(now, direction))),
                          why)) {
    state_.say("");
  } else {
    state_.say(why, true);
  }
}

void TuneKeys::setAction() {
  std::string why;
  const int button = buttons_.selected();
  if (settings_.setButton(button, state_.typed, why)) {
    state_.say("button " + std::to_string(button + 1) +
               ": the server does it once the file is saved");
  } else {
    state_.say(why, true);
  }
}

void TuneKeys::handleGrid(int key) {
  // The panel on show gets the key first, and a true result means that it was a movement and is
  // used up.
  if (state_.buttonsShown ? buttons_.move(key) : panel_.move(key)) {
    return;
  }
  // '=' and '_' share keys with '+' and '-' on many keyboards, so Shift makes no difference.
  if (state_.buttonsShown && (key == '+' || key == '=' || key == ' ')) {
    changeAction(1);
    return;
  }
  if (state_.buttonsShown && (key == '-' || key == '_')) {
    changeAction(-1);
    return;
  }
  // Swallowed here because the switch below would change the setting selected in the panel that is
  // out of sight.
  if (state_.buttonsShown && (key == KEY_PPAGE || key == KEY_NPAGE)) {
    return;
  }
  switch (key) {
    case '+':
    case '=':
    case ' ':
      change(1, false);
      break;
    case '-':
    case '_':
      change(-1, false);
      break;
    case KEY_PPAGE:
      change(1, true);
      break;
    case KEY_NPAGE:
      change(-1, true);
      break;
    case '\n':
    case '\r':
    case KEY_ENTER:
      // Asked before typing starts, so that nobody enters a value that would then be refused.
      if (mayChange()) {
        state_.typed.clear();
        state_.mode = TuneMode::kTyping;
      }
      break;
    case 's':
      save(false);
      break;
    case 'r':
      settings_.revert();
      state_.say("reverted to the file's settings");
      live_.putInForce();
      break;
    case '?':
      state_.mode = TuneMode::kHelp;
      break;
    case 'b':
      state_.buttonsShown = !state_.buttonsShown;
      break;
    case 'q':
    case 'Q':
      quit();
      break;
    default:
      break;
  }
}

void TuneKeys::handleTyping(int key) {
  if (key == kEscape) {
    state_.mode = TuneMode::kGrid;
  } else if (isEnter(key) && state_.buttonsShown) {
    // The mode goes back first, because the drawing shows messages in the grid and not while
    // typing. A refused value ends the typing too, and Enter starts it afresh.
    state_.mode = TuneMode::kGrid;
    setAction();
  } else if (isEnter(key)) {
    state_.mode = TuneMode::kGrid;
    std::string why;
    if (settings_.type(panel_.selected(), state_.typed, why)) {
      state_.say("");
      live_.putInForce();
    } else {
      state_.say(why, true);
    }
  } else if (key == KEY_BACKSPACE || key == kDelete || key == '\b') {
    if (!state_.typed.empty()) {
      state_.typed.pop_back();
    }
  } else if (key >= 0x20 && key < 0x7f) {
    state_.typed += static_cast<char>(key);
  }
}

void TuneKeys::save(bool overwrite) {
  // The mode is set to the grid first, so any other mode after the save means that a question was
  // opened. In that case quitOnceSaved is kept for the answer: q, s, then o on a changed file
  // saves and quits. Otherwise the view ends if quitting was asked for and nothing is left
  // unsaved, so a failed save keeps it open.
  state_.mode = TuneMode::kGrid;
  saving_.save(overwrite);
  if (state_.mode == TuneMode::kGrid) {
    state_.done = state_.quitOnceSaved && !settings_.unsaved();
    state_.quitOnceSaved = false;
  }
}

void TuneKeys::answerQuit(int key) {
  if (key == 's') {
    state_.quitOnceSaved = true;
    save(false);
  } else if (key == 'd') {
    live_.discardAndQuit();
  } else if (key == kEscape) {
    state_.mode = TuneMode::kGrid;
  }
}

void TuneKeys::answerOverwrite(int key) {
  if (key == 'o') {
    save(true);
  } else if (key == kEscape) {
    state_.mode = TuneMode::kGrid;
    // Forgets the wish to quit; if it stayed set, a plain s much later would save and then end the
    // view.
    state_.quitOnceSaved = false;
    state_.say("not saved");
  }
}

void TuneKeys::answerServersFile(int key) {
  if (key == 'y') {
    state_.serversFileConfirmed = true;
    // Agreeing to the file is not agreeing to overwrite it: with false, a file that has changed
    // since the start can still raise its own question.
    save(false);
  } else if (key == kEscape) {
    state_.mode = TuneMode::kGrid;
    state_.quitOnceSaved = false;
    state_.say("not saved");
  }
}

void TuneKeys::answerReadOnly(int key) {
  if (key == 'p') {
    // Ends without the question about unsaved changes, since the printed lines will hold them.
    state_.printLines = true;
    state_.done = true;
  } else if (key == kEscape) {
    state_.mode = TuneMode::kGrid;
    state_.quitOnceSaved = false;
    state_.say("not saved");
  }
}

}  // namespace spcball::tools
