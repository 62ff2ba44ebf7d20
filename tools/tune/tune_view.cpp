#include "tools/tune/tune_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <variant>

#include "bridges/spnav/profiles.h"
#include "tools/config/serve_settings.h"
#include "tools/monitor/size_notice.h"
#include "tools/tune/config_saving.h"
#include "tools/tune/tune.h"

#define NCURSES_NOMACROS
#include <ncurses.h>

namespace spcball::tools {
namespace {

using spnav::kAxisCount;

constexpr int kFrameMilliseconds = 50;
constexpr const char* kCutMark = "~";
constexpr int kEscape = 27;
// Rows of the view.
constexpr int kTitleRow = 0;
constexpr int kFileRow = 1;
constexpr int kTableRow = 3;
constexpr int kHeaderRow = 5;
constexpr int kFirstAxisRow = 6;
// The message row and the key row are the last two.
constexpr int kLeastBar = 8;

enum ColourPair : short { kGaugeColour = 1, kErrorColour = 2, kChangedColour = 3 };

// The settings of the table's own row and of an axis row, in the order the columns show them.
constexpr std::array<SettingKey, 3> kTableKeys{SettingKey::kFullScale, SettingKey::kSensitivity,
                                               SettingKey::kDeadZone};
constexpr std::array<SettingKey, 4> kAxisKeys{SettingKey::kSensitivity, SettingKey::kDeadZone,
                                              SettingKey::kInvert, SettingKey::kMap};
constexpr std::array<const char*, 3> kTableLabels{"full_scale", "sensitivity", "dead_zone"};
constexpr std::array<int, 4> kAxisColumnWidths{12, 10, 7, 6};

int columnsIn(int row) {
  return static_cast<int>(row == 0 ? kTableKeys.size() : kAxisKeys.size());
}

// `value` null: not known yet.
void drawBar(int row, int column, int width, const std::int32_t* value, int bound) {
  mvaddch(row, column, '[');
  const int half = width / 2;
  const int cells = value != nullptr
                        ? static_cast<int>(std::lround(
                              std::min(1.0, std::abs(*value) / static_cast<double>(bound)) * half))
                        : 0;
  attron(value != nullptr ? COLOR_PAIR(kGaugeColour) : A_DIM);
  for (int i = 0; i < width; ++i) {
    const bool filled = value != nullptr && (*value > 0 ? (i > half && i <= half + cells)
                                                        : (i < half && i >= half - cells));
    mvaddch(row, column + 1 + i, filled ? '#' : (i == half ? '|' : ' '));
  }
  attroff(value != nullptr ? COLOR_PAIR(kGaugeColour) : A_DIM);
  mvaddch(row, column + 1 + width, ']');
}

void drawValue(int row, int column, int width, const std::int32_t* value) {
  if (value != nullptr) {
    mvprintw(row, column, "%+*d", width, *value);
  } else {
    attron(A_DIM);
    mvprintw(row, column, "%*s", width, "--");
    attroff(A_DIM);
  }
}

// Whether the file at `path`, read as `spcball serve --config PATH --check-config` reads it,
// gives the profile `profile` (empty: [serve]) the shaping `expected`.
bool readsBackAs(const std::string& path, const std::string& profile,
                 const spnav::Shaping& expected, std::string& why) {
  ServeSettings serve;
  if (!readServeSettingsFile(path, serve, why)) {
    return false;
  }
  spnav::Shaping read = serve.shaping;
  for (const spnav::Profile& each : serve.profiles) {
    if (!profile.empty() && spnav::sameProfileName(each.name, profile)) {
      read = each.shaping;
    }
  }
  if (read != expected) {
    why = "the written file reads back with other settings than the view shows; nothing saved";
    return false;
  }
  return true;
}

}  // namespace

TuneView::TuneView(TuneClient& client, TuneSettings& settings, TuneViewOptions options,
                   host::SignalPipe& signals)
    : client_(client),
      settings_(settings),
      options_(std::move(options)),
      signals_(signals),
      inForce_(options_.startShaping) {
  if (!options_.note.empty()) {
    say(options_.note);
  } else if (settings_.savedShaping() != inForce_) {
    say("the server has other settings in force than the file gives; a change puts the file's in "
        "force");
  }
}

SettingCell TuneView::selected() const {
  if (row_ == 0) {
    return SettingCell{kTableKeys.at(static_cast<std::size_t>(column_)), -1};
  }
  return SettingCell{kAxisKeys.at(static_cast<std::size_t>(column_)), row_ - 1};
}

void TuneView::say(std::string text, bool error) {
  message_ = std::move(text);
  messageIsError_ = error;
}

void TuneView::drawCell(int row, int column, int width, const SettingCell& cell) {
  const bool chosen = cell == selected() && mode_ != Mode::kHelp;
  const bool changed = settings_.changed(cell);
  const std::string value = settings_.shown(cell);
  // The brackets show the cursor in captured text too; a star marks a change not saved.
  const std::string text =
      (chosen ? "[" : " ") + value + (chosen ? "]" : " ") + (changed ? "*" : "");
  if (chosen) {
    attron(A_REVERSE);
  }
  if (changed) {
    attron(COLOR_PAIR(kChangedColour) | A_BOLD);
  }
  mvaddnstr(row, column, text.c_str(), width);
  if (changed) {
    attroff(COLOR_PAIR(kChangedColour) | A_BOLD);
  }
  if (chosen) {
    attroff(A_REVERSE);
  }
}

void TuneView::drawGrid(int width) {
  // The table's own settings.
  int column = 1;
  for (std::size_t i = 0; i < kTableKeys.size(); ++i) {
    mvprintw(kTableRow, column, "%s", kTableLabels[i]);
    column += static_cast<int>(std::string(kTableLabels[i]).size()) + 1;
    drawCell(kTableRow, column, 10, SettingCell{kTableKeys[i], -1});
    column += 10;
  }

  // The axis rows: device value and bar, output axis and what clients get, then the settings.
  const int bar = (width - 67) / 2;
  const bool bars = bar >= kLeastBar;
  const int deviceValue = 3;
  const int deviceBar = 10;
  const int output = bars ? deviceBar + bar + 4 : 11;
  const int outputValue = output + 3;
  const int outputBar = outputValue + 9;
  const int settings = bars ? outputBar + bar + 4 : outputValue + 10;
  mvprintw(kHeaderRow, 1, "device");
  mvprintw(kHeaderRow, output, "clients get");
  const std::array<const char*, 4> headers{"sensitivity", "dead_zone", "invert", "map"};
  column = settings;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    mvaddnstr(kHeaderRow, column + 1, headers[i], kAxisColumnWidths[i] - 1);
    column += kAxisColumnWidths[i];
  }
  const auto& device = client_.deviceAxes();
  const auto& shaped = client_.shapedAxes();
  for (int axis = 0; axis < kAxisCount; ++axis) {
    const int row = kFirstAxisRow + axis;
    const std::int32_t* deviceAt = device ? &(*device)[axis] : nullptr;
    // What this device axis becomes for the clients: the output axis it is mapped to.
    const int becomes = inForce_.axisMap[axis];
    const std::int32_t* shapedAt =
        shaped && becomes != spnav::kNoAxis ? &(*shaped)[becomes] : nullptr;
    mvprintw(row, 1, "%s", deviceAxisName(axis));
    drawValue(row, deviceValue, 6, deviceAt);
    if (bars) {
      drawBar(row, deviceBar, bar, deviceAt, spnav::kDeviceFullDeflection[axis]);
    }
    mvprintw(row, output, "%s", outputAxisName(becomes));
    drawValue(row, outputValue, 8, shapedAt);
    if (bars) {
      const int bound = inForce_.fullScale != spnav::kDeviceScale
                            ? inForce_.fullScale
                            : spnav::kDeviceFullDeflection[axis];
      drawBar(row, outputBar, bar, shapedAt, bound);
    }
    column = settings;
    for (std::size_t i = 0; i < kAxisKeys.size(); ++i) {
      drawCell(row, column, kAxisColumnWidths[i], SettingCell{kAxisKeys[i], axis});
      column += kAxisColumnWidths[i];
    }
  }
}

void TuneView::drawHelp(int width) {
  static constexpr std::array<const char*, 10> kLines{
      "arrows, h j k l  move between the settings",
      "+ - (space)      change by a step; invert, map go round",
      "PgUp PgDn        change by ten steps",
      "Enter            type a value: a number, raw, yes, no, rz",
      "s                save to the file; the server reads it",
      "r                revert to the file's settings",
      "q                quit (asks when changes are not saved)",
      "Changes reach the profile's clients at once and last",
      "until the server reads its configuration again.",
      "A * marks a change not saved. Any key: back."};
  for (std::size_t i = 0; i < kLines.size(); ++i) {
    mvaddnstr(kTableRow + static_cast<int>(i), 1, kLines[i], width - 2);
  }
}

void TuneView::draw() {
  erase();
  const int width = COLS;
  if (drewSizeNotice(kLeastWidth, kLeastHeight)) {
    return;
  }
  attron(A_BOLD);
  mvprintw(kTitleRow, 1, "spcball tune");
  attroff(A_BOLD);
  const std::string& profile = settings_.profile();
  const std::string what = profile.empty()
                               ? "  [serve]: clients without a profile"
                               : "  profile " + profile +
                                     (options_.profileExists || settings_.savedText().empty()
                                          ? std::string()
                                          : std::string(" (new: starts from [serve])"));
  const std::string keys = "?: help  q: quit";
  const int keysColumn = width - 19;
  // Up to a blank before the keys; a title cut there ends in a mark of the cut.
  const int titleRoom = std::max(0, keysColumn - getcurx(stdscr) - 1);
  if (static_cast<int>(what.size()) > titleRoom) {
    addnstr(
        (what.substr(0, static_cast<std::size_t>(std::max(0, titleRoom - 1))) + kCutMark).c_str(),
        titleRoom);
  } else {
    addstr(what.c_str());
  }
  mvaddstr(kTitleRow, keysColumn, keys.c_str());
  const std::string file =
      options_.configPath + (settings_.unsaved() ? "  (changed, not saved)" : "");
  mvaddnstr(kFileRow, 1, file.c_str(), width - 2);

  if (mode_ == Mode::kHelp) {
    drawHelp(width);
  } else {
    drawGrid(width);
  }

  const int messageRow = LINES - 2;
  std::string line = message_;
  bool error = messageIsError_;
  switch (mode_) {
    case Mode::kTyping: {
      const SettingCell cell = selected();
      line = std::string(cell.axis >= 0 ? deviceAxisName(cell.axis) : "") +
             (cell.axis >= 0 ? " " : "") + keyName(cell.key) + " (now " + settings_.shown(cell) +
             "): " + typed_;
      error = false;
      break;
    }
    case Mode::kAskQuit:
      line = "Not saved. s: save and quit, d: discard and quit, Esc: stay";
      error = false;
      break;
    case Mode::kAskOverwrite:
      line =
          "The file changed since tune started. o: put your changes into it as it is now, "
          "Esc: do not save";
      error = true;
      break;
    case Mode::kAskServersFile:
      line = "The server, run by " + options_.serverUser + ", names " + options_.configPath +
             ". y: save into it, Esc: do not save";
      error = true;
      break;
    case Mode::kAskReadOnly:
      line = readOnlyReason_ +
             ": you cannot write it. p: quit and print the lines to add, Esc: "
             "go back (or quit and run `" +
             options_.asRoot + "`)";
      error = true;
      break;
    case Mode::kGrid:
    case Mode::kHelp:
      if (!settings_.error().empty()) {
        line = "not in force: " + settings_.error();
        error = true;
      }
      break;
  }
  if (error) {
    attron(COLOR_PAIR(kErrorColour) | A_BOLD);
  }
  // A message too long for its row takes the row of the keys too.
  const auto room = static_cast<std::size_t>(width - 2);
  std::size_t cut = line.size();
  if (line.size() > room) {
    cut = line.rfind(' ', room);
    cut = cut == std::string::npos || cut == 0 ? room : cut;
  }
  mvaddnstr(messageRow, 1, line.c_str(), static_cast<int>(cut));
  if (cut < line.size()) {
    const std::string rest = line.substr(line[cut] == ' ' ? cut + 1 : cut);
    mvaddnstr(LINES - 1, 1, rest.c_str(), static_cast<int>(room));
  }
  if (error) {
    attroff(COLOR_PAIR(kErrorColour) | A_BOLD);
  }
  if (cut == line.size()) {
    attron(A_DIM);
    mvaddnstr(LINES - 1, 1,
              width >= 80 ? "arrows: move  +/-: change  Enter: type  s: save  r: revert  q: quit"
                          : "+/-: change  Enter: type  s: save  r: revert  q: quit",
              width - 2);
    attroff(A_DIM);
  }
  if (mode_ == Mode::kTyping) {
    curs_set(1);
    move(messageRow, std::min(width - 1, 1 + static_cast<int>(line.size())));
  } else {
    curs_set(0);
  }
  refresh();
}

void TuneView::putInForce() {
  if (!settings_.shaping() || *settings_.shaping() == inForce_ || serverLost_) {
    return;
  }
  switch (client_.apply(*settings_.shaping())) {
    case TuneClient::Result::kDone:
      inForce_ = *settings_.shaping();
      break;
    case TuneClient::Result::kNotPermitted:
      settings_.revert();
      say(notPermittedMessage(options_.asRoot), true);
      break;
    case TuneClient::Result::kRefused:
      say("the server refused these settings", true);
      break;
    case TuneClient::Result::kConnectionLost:
      serverLost_ = true;
      say("the server went away: changes are no longer live; s saves them, q quits", true);
      break;
  }
}

void TuneView::save(bool overwrite) {
  if (!settings_.shaping()) {
    say("not saved: " + settings_.error(), true);
    return;
  }
  if (!settings_.unsaved()) {
    say("nothing to save: the file has these settings");
    return;
  }
  if (!options_.serverUser.empty() && !serversFileConfirmed_) {
    mode_ = Mode::kAskServersFile;
    return;
  }
  std::string current;
  try {
    current = readFileText(options_.configPath).value_or("");
  } catch (const std::runtime_error& failure) {
    say(std::string("not saved: ") + failure.what(), true);
    return;
  }
  if (current != settings_.savedText()) {
    if (!overwrite) {
      mode_ = Mode::kAskOverwrite;
      return;
    }
    std::string why;
    if (!settings_.rebase(current, why)) {
      say("not saved: the file as it is now does not read: " + why, true);
      return;
    }
    if (!settings_.shaping()) {
      say("not saved: with the file as it is now, " + settings_.error(), true);
      return;
    }
  }
  const spnav::Shaping expected = *settings_.shaping();
  const SaveOutcome outcome = saveFileText(
      options_.configPath, settings_.text(), [&](const std::string& written, std::string& why) {
        return readsBackAs(written, settings_.profile(), expected, why);
      });
  switch (outcome.kind) {
    case SaveOutcome::Kind::kReadOnly:
      readOnlyReason_ = outcome.message;
      mode_ = Mode::kAskReadOnly;
      return;
    case SaveOutcome::Kind::kUnsafe:
    case SaveOutcome::Kind::kFailed:
      say("not saved: " + outcome.message, true);
      return;
    case SaveOutcome::Kind::kSaved:
      break;
  }
  settings_.markSaved();
  if (serverLost_) {
    say("saved to " + options_.configPath + "; the server is gone");
    return;
  }
  switch (client_.reload()) {
    case TuneClient::Result::kDone:
      inForce_ = expected;
      say("saved to " + options_.configPath + "; the server reads it again");
      break;
    case TuneClient::Result::kNotPermitted:
      say("saved to " + options_.configPath + ", but " + notPermittedMessage(options_.asRoot),
          true);
      break;
    case TuneClient::Result::kRefused:
      say("saved to " + options_.configPath +
              "; the server cannot read it again by itself: "
              "reload it (`systemctl reload spcball`)",
          true);
      break;
    case TuneClient::Result::kConnectionLost:
      serverLost_ = true;
      say("saved to " + options_.configPath + "; the server is gone");
      break;
  }
}

void TuneView::quit() {
  if (settings_.unsaved()) {
    mode_ = Mode::kAskQuit;
    return;
  }
  done_ = true;
}

void TuneView::discardAndQuit() {
  settings_.revert();
  if (!serverLost_ && inForce_ != options_.startShaping) {
    client_.apply(options_.startShaping);
  }
  done_ = true;
}

void TuneView::handleGrid(int key) {
  const SettingCell cell = selected();
  const auto change = [&](int direction, bool coarse) {
    if (!options_.mayChangeSettings) {
      say(notPermittedMessage(options_.asRoot), true);
      return;
    }
    settings_.step(cell, direction, coarse);
    say("");
    putInForce();
  };
  const int columns = columnsIn(row_);
  switch (key) {
    case KEY_UP:
    case 'k':
      row_ = std::max(0, row_ - 1);
      break;
    case KEY_DOWN:
    case 'j':
      row_ = std::min(kAxisCount, row_ + 1);
      break;
    case KEY_LEFT:
    case 'h':
      column_ = std::max(0, column_ - 1);
      break;
    case KEY_RIGHT:
    case 'l':
    case '\t':
      column_ = std::min(columns - 1, column_ + 1);
      break;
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
      if (!options_.mayChangeSettings) {
        say(notPermittedMessage(options_.asRoot), true);
        break;
      }
      typed_.clear();
      mode_ = Mode::kTyping;
      break;
    case 's':
      save(false);
      break;
    case 'r':
      settings_.revert();
      say("reverted to the file's settings");
      putInForce();
      break;
    case '?':
      mode_ = Mode::kHelp;
      break;
    case 'q':
    case 'Q':
      quit();
      break;
    default:
      break;
  }
  // Rows have different numbers of columns.
  column_ = std::min(column_, columnsIn(row_) - 1);
}

void TuneView::handle(int key) {
  switch (mode_) {
    case Mode::kGrid:
      handleGrid(key);
      return;
    case Mode::kHelp:
      mode_ = Mode::kGrid;
      return;
    case Mode::kTyping:
      if (key == kEscape) {
        mode_ = Mode::kGrid;
      } else if (key == '\n' || key == '\r' || key == KEY_ENTER) {
        mode_ = Mode::kGrid;
        std::string why;
        if (settings_.type(selected(), typed_, why)) {
          say("");
          putInForce();
        } else {
          say(why, true);
        }
      } else if (key == KEY_BACKSPACE || key == 127 || key == '\b') {
        if (!typed_.empty()) {
          typed_.pop_back();
        }
      } else if (key >= 0x20 && key < 0x7f) {
        typed_ += static_cast<char>(key);
      }
      return;
    case Mode::kAskQuit:
      if (key == 's') {
        mode_ = Mode::kGrid;
        save(false);
        done_ = mode_ == Mode::kGrid && !settings_.unsaved();
      } else if (key == 'd') {
        discardAndQuit();
      } else if (key == kEscape) {
        mode_ = Mode::kGrid;
      }
      return;
    case Mode::kAskOverwrite:
      if (key == 'o') {
        mode_ = Mode::kGrid;
        save(true);
      } else if (key == kEscape) {
        mode_ = Mode::kGrid;
        say("not saved");
      }
      return;
    case Mode::kAskServersFile:
      if (key == 'y') {
        serversFileConfirmed_ = true;
        mode_ = Mode::kGrid;
        save(false);
      } else if (key == kEscape) {
        mode_ = Mode::kGrid;
        say("not saved");
      }
      return;
    case Mode::kAskReadOnly:
      if (key == 'p') {
        printLines_ = true;
        done_ = true;
      } else if (key == kEscape) {
        mode_ = Mode::kGrid;
        say("not saved");
      }
      return;
  }
}

TuneView::Ending TuneView::run() {
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (screen == nullptr) {
    throw std::runtime_error("the terminal cannot show the view");
  }
  set_term(screen);
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  timeout(kFrameMilliseconds);
  if (has_colors()) {
    start_color();
    use_default_colors();
    init_pair(kGaugeColour, COLOR_CYAN, -1);
    init_pair(kErrorColour, COLOR_RED, -1);
    init_pair(kChangedColour, COLOR_YELLOW, -1);
  }
  while (!done_) {
    if (!serverLost_ && !client_.receive()) {
      serverLost_ = true;
      say("the server went away: changes are no longer live; s saves them, q quits", true);
    }
    // Ctrl-C asks as q does when changes are not saved, and a second one while it asks quits
    // as d does; SIGTERM ends without saving them.
    if (signals_.drain()) {
      if (signals_.firstReceived() == SIGINT && settings_.unsaved() && mode_ != Mode::kAskQuit) {
        mode_ = Mode::kAskQuit;
      } else {
        discardAndQuit();
      }
    }
    if (done_) {
      break;
    }
    draw();
    const int key = getch();
    if (key != ERR) {
      handle(key);
    }
  }
  endwin();
  delscreen(screen);
  return printLines_ ? Ending::kPrintLines : Ending::kQuit;
}

}  // namespace spcball::tools
