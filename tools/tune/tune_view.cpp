/*
 * Runs a terminal loop over parts that share one TuneState. Each pass receives through the live
 * changes, takes pending signals, draws, then hands at most one key to the key handler. The loop
 * ends once the state's done flag is set, and printLines picks the ending returned.
 */
#include "tools/tune/tune_view.h"

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <utility>

#include "tools/screen/curses_screen.h"

#define NCURSES_NOMACROS
#include <ncurses.h>

namespace spcball::tools {
namespace {

constexpr std::chrono::milliseconds kFrame{50};
// Long enough to tell Esc from the start of an arrow key's sequence, short enough not to be
// felt.
constexpr int kEscapeDelayMilliseconds = 25;

}  // namespace

// Initializers read options_ because the argument has been moved from; options_ and state_ must
// stay declared before the members built from them.
TuneView::TuneView(TuneClient& client, TuneSettings& settings, TuneViewOptions options,
                   host::SignalPipe& signals)
    : options_(std::move(options)),
      signals_(signals),
      state_(options_.startShaping),
      panel_(settings, client),
      buttons_(settings, client),
      live_(client, settings, state_, options_),
      saving_(client, settings, state_, options_),
      keys_(state_, settings, panel_, buttons_, live_, saving_, options_),
      drawing_(state_, settings, panel_, buttons_, options_) {
  // A note takes precedence: when one is given, differing settings go unmentioned here.
  if (!options_.note.empty()) {
    state_.say(options_.note);
  } else if (settings.savedShaping() != state_.inForce) {
    state_.say(
        "the server has other settings in force than the file gives; a change puts the file's in "
        "force");
  }
}

void TuneView::takeSignals() {
  if (!signals_.drain()) {
    return;
  }
  if (signals_.firstReceived() == SIGINT && state_.mode != TuneMode::kAskQuit) {
    keys_.quit();
  } else {
    live_.discardAndQuit();
  }
}

TuneView::Ending TuneView::run() {
  const CursesScreen screen(
      kFrame,
      {{kGaugeColour, COLOR_CYAN}, {kErrorColour, COLOR_RED}, {kChangedColour, COLOR_YELLOW}});
  if (!screen.opened()) {
    throw std::runtime_error("the terminal cannot show the view");
  }
  set_escdelay(kEscapeDelayMilliseconds);
  while (!state_.done) {
    live_.receive();
    takeSignals();
    // Signal handling may just have set done; without this test the view would draw and read a key
    // once more.
    if (state_.done) {
      break;
    }
    drawing_.draw();
    // ERR means no key was read, so the next pass starts without one.
    if (const int key = getch(); key != ERR) {
      keys_.handle(key);
    }
  }
  return state_.printLines ? Ending::kPrintLines : Ending::kQuit;
}

}  // namespace spcball::tools
