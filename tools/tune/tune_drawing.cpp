/*
 * Draws one whole frame from the state, settings and panels it refers to, and changes none of
 * them. A frame is the title, the file row, one body (help, buttons or settings) and the message
 * at the foot. The message text is worked out before its rows are drawn, because its length
 * decides whether the row of keys is shown and where the cursor stands while a value is typed.
 */
#include "tools/tune/tune_drawing.h"

#include <algorithm>
#include <array>

#include "tools/screen/size_notice.h"

#define NCURSES_NOMACROS
#include <ncurses.h>

namespace spcball::tools {
namespace {

constexpr int kTitleRow = 0;
constexpr int kFileRow = 1;
// One column wide; drawTitle() keeps one column free for it.
constexpr const char* kCutMark = "~";
constexpr const char* kTitleKeys = "?: help  q: quit";
// The keys take 16 columns, so starting 19 from the right leaves 3 blank after them: in a width of
// 80 they fill columns 61 to 76. Change this together with kTitleKeys.
constexpr int kTitleKeysFromRight = 19;

}  // namespace

// Only references are kept, so all five objects must outlive the drawing, and each frame shows
// their values at that moment.
TuneDrawing::TuneDrawing(const TuneState& state, const TuneSettings& settings,
                         const ShapingPanel& panel, const ButtonsPanel& buttons,
                         const TuneViewOptions& options)
    : state_(state), settings_(settings), panel_(panel), buttons_(buttons), options_(options) {}

void TuneDrawing::draw() const {
  erase();
  const int width = COLS;
  // In a window below 60 by 15 the notice stands in for the frame. The code further down relies on
  // this: width - 2 is at least 58, and the last two rows exist.
  if (drewSizeNotice(kLeastWidth, kLeastHeight)) {
    return;
  }
  drawTitle(width);
  drawFileRow(width);
  // Help comes before the choice of panel, so it covers either one. While a value is typed or a
  // question is open, the panel stays in view.
  if (state_.mode == TuneMode::kHelp) {
    drawHelp(width);
  } else if (state_.buttonsShown) {
    buttons_.draw(width);
  } else {
    panel_.draw(width, state_.inForce);
  }
  bool error = false;
  const std::string line = messageLine(error);
  drawMessageRows(width, line, error);
  if (state_.mode == TuneMode::kTyping) {
    curs_set(1);
    // Comes after all the drawing, which moves the cursor too. The line starts in column 1, so 20
    // characters put the cursor in column 21; a line longer than the row leaves it in the last
    // column.
    move(LINES - 2, std::min(width - 1, 1 + static_cast<int>(line.size())));
  } else {
    curs_set(0);
  }
  refresh();
}

void TuneDrawing::drawTitle(int width) const {
  attron(A_BOLD);
  mvaddstr(kTitleRow, 1, "spcball tune");
  attroff(A_BOLD);
  const std::string& profile = settings_.profile();
  const std::string what = profile.empty()
                               ? "  [serve]: clients without a profile"
                               : "  profile " + profile +
                                     (options_.profileExists || settings_.savedText().empty()
                                          ? std::string()
                                          : std::string(" (new: starts from [serve])"));
  const int keysColumn = width - kTitleKeysFromRight;
  // Up to a blank before the keys; a title cut there ends in a mark of the cut.
  const int room = std::max(0, keysColumn - getcurx(stdscr) - 1);
  // In a width of 60 the keys start in column 41 and "spcball tune" ends with the cursor in column
  // 13, so the room is 41 - 13 - 1 = 27. The [serve] text has 36 characters, so its first 26 and
  // the mark are shown.
  if (static_cast<int>(what.size()) > room) {
    addnstr((what.substr(0, static_cast<std::size_t>(std::max(0, room - 1))) + kCutMark).c_str(),
            room);
  } else {
    addstr(what.c_str());
  }
  mvaddstr(kTitleRow, keysColumn, kTitleKeys);
}

void TuneDrawing::drawFileRow(int width) const {
  const std::string file =
      options_.configPath + (settings_.unsaved() ? "  (changed, not saved)" : "");
  mvaddnstr(kFileRow, 1, file.c_str(), width - 2);
}

void TuneDrawing::drawHelp(int width) const {
  // Must end above the last two rows at the least height: with 15 rows, row 13 has the message and
  // row 14 the keys.
  static constexpr std::array<const char*, 10> kLines{
      "arrows, h j k l  move between the settings",
      "+ - (space)      change by a step; invert, map go round",
      "PgUp PgDn        change by ten steps",
      "Enter            type a value: a number, raw, yes, no, rz",
      "s                save to the file; the server reads it",
      "r                revert to the file's settings",
      "q                quit (asks when changes are not saved)",
      "b                the buttons; there + - and Enter set one",
      "Changes reach the clients at once, until the next reload.",
      "A * marks a change not saved. Any key: back."};
  for (std::size_t i = 0; i < kLines.size(); ++i) {
    mvaddnstr(ShapingPanel::kFirstRow + static_cast<int>(i), 1, kLines[i], width - 2);
  }
}

std::string TuneDrawing::messageLine(bool& error) const {
  // Error colour is the starting point, and the questions about overwriting, the server's file and
  // a read-only file keep it. Typing and the question on quitting clear it, and a plain message
  // brings its own flag.
  error = true;
  switch (state_.mode) {
    case TuneMode::kTyping: {
      if (state_.buttonsShown) {
        // Buttons count from 0 in the code and from 1 on the screen: index 0 reads "button 1".
        const int button = buttons_.selected();
        error = false;
        return "button " + std::to_string(button + 1) + " (now " +
               spnav::describe(settings_.buttons().at(static_cast<std::size_t>(button))) +
               "): " + state_.typed;
      }
      // A negative axis marks a setting that belongs to no single axis, so the key's name stands
      // alone.
      const SettingCell cell = panel_.selected();
      error = false;
      return std::string(cell.axis >= 0 ? deviceAxisName(cell.axis) : "") +
             (cell.axis >= 0 ? " " : "") + keyName(cell.key) + " (now " + settings_.shown(cell) +
             "): " + state_.typed;
    }
    case TuneMode::kAskQuit:
      error = false;
      return "Not saved. s: save and quit, d: discard and quit, Esc: stay";
    case TuneMode::kAskOverwrite:
      return "The file changed since tune started. o: put your changes into it as it is now, "
             "Esc: do not save";
    case TuneMode::kAskServersFile:
      return "The server, run by " + options_.serverUser + ", names " + options_.configPath +
             ". y: save into it, Esc: do not save";
    case TuneMode::kAskReadOnly:
      return state_.readOnlyReason +
             ": you cannot write it. p: quit and print the lines to add, Esc: go back (or quit "
             "and run `" +
             options_.asRoot + "`)";
    case TuneMode::kGrid:
    case TuneMode::kHelp:
      // As long as the settings have an error it hides the last message, so that the reason they
      // are not in force stays in sight.
      if (!settings_.error().empty()) {
        return "not in force: " + settings_.error();
      }
      break;
  }
  error = state_.messageIsError;
  return state_.message;
}

void TuneDrawing::drawMessageRows(int width, const std::string& line, bool error) const {
  const int messageRow = LINES - 2;
  const int keysRow = LINES - 1;
  const auto look = error ? COLOR_PAIR(kErrorColour) | A_BOLD : A_NORMAL;
  attron(look);
  // A message too long for its row takes the row of the keys too.
  const auto room = static_cast<std::size_t>(width - 2);
  std::size_t cut = line.size();
  if (line.size() > room) {
    // Breaks at the last blank that lets the first part fit. With room for 58 and the last such
    // blank at index 50, 50 characters go on the first row and the rest starts at index 51. A
    // blank at index 58 itself still gives a full row. Without a usable blank the text is cut at
    // 58.
    cut = line.rfind(' ', room);
    cut = cut == std::string::npos || cut == 0 ? room : cut;
  }
  mvaddnstr(messageRow, 1, line.c_str(), static_cast<int>(cut));
  if (cut < line.size()) {
    const std::string rest = line.substr(line[cut] == ' ' ? cut + 1 : cut);
    // There is no third row, so whatever does not fit here is cut off.
    mvaddnstr(keysRow, 1, rest.c_str(), static_cast<int>(room));
  }
  attroff(look);
  // The keys are listed only when the message left their row free.
  if (cut == line.size()) {
    attron(A_DIM);
    // q: quit is in the title.
    const char* keys =
        state_.buttonsShown
            ? (width >= 80 ? "+/-: action  Enter: type a chord  b: settings  s: save  r: revert"
                           : "+/-: action  Enter: type a chord  b: settings  s: save")
        : width >= 80 ? "arrows: move  +/-: change  Enter: type  s: save  r: revert  b: buttons"
                      : "+/-: change  Enter: type  s: save  r: revert  b: buttons";
    mvaddnstr(keysRow, 1, keys, width - 2);
    attroff(A_DIM);
  }
}

}  // namespace spcball::tools
