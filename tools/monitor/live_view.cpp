/*
 * Draws the monitor's ncurses view and keeps log text that can be fetched apart from the screen.
 * Callbacks and addLog fill snapshot_ under mutex_, and run() draws a copy of it each frame on the
 * thread that called it. A state change marks the last event as unknown, so the gauges show
 * figures only while the device is up and has reported since. Log lines about an outage leave the
 * screen once the device is up again. Stopping goes through the attached loop, and run() keeps
 * drawing until loopEnded is set.
 */
#include "tools/monitor/live_view.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#define NCURSES_NOMACROS
#include <ncurses.h>

#include "tools/screen/curses_screen.h"
#include "tools/screen/gauge.h"
#include "tools/screen/size_notice.h"

namespace spcball::tools {
namespace {

// The driver clamps translations to +-10000 and rotations to +-5000.
constexpr int kTranslationBound = 10000;
constexpr int kRotationBound = 5000;
constexpr std::size_t kLogLinesShown = 5;
constexpr int kFrameMilliseconds = 50;
constexpr int kButtons = 12;

// Where the parts of the view stand; LiveView::kLeastHeight rows hold all but the log.
constexpr int kStateRow = 1;
constexpr int kFirstGaugeRow = 3;
constexpr int kButtonRow = 10;
constexpr int kStatusRow = 12;
constexpr int kFirstLogRow = 14;
// A gauge row: label, range, bar, range, value; the bar takes what the other parts leave.
constexpr int kGaugeBarColumn = 11;
// At 80 columns the bar gets 50. It is drawn from column 10, the text after it starts at column 62
// and the value ends at column 75. Widening any part of the row means raising this number.
constexpr int kGaugeFixedWidth = 30;
constexpr int kButtonColumn = 10;
constexpr int kButtonWidth = 4;

enum ColourPair : short { kGaugeColour = 1, kGoodColour = 2, kBusyColour = 3, kBadColour = 4 };

// `text` in at most `width` characters: its end, after "...", when it is longer. Serial ports'
// names differ at their end (/dev/serial/by-id/...-if00-port0), so that is what is kept.
std::string keepingTheEnd(const std::string& text, std::size_t width) {
  static constexpr std::string_view kMark = "...";
  if (text.size() <= width) {
    return text;
  }
  // There is no room for the mark and some text as well, so the bare end is kept; a width of 0
  // gives an empty string.
  if (width <= kMark.size()) {
    return text.substr(text.size() - width);
  }
  // In a width of 10, /dev/ttyUSB0 becomes ...ttyUSB0.
  return std::string(kMark) + text.substr(text.size() - (width - kMark.size()));
}

void drawGauge(int row, char label, std::optional<int> value, int bound, int width) {
  const std::string low = "-" + std::to_string(bound);
  const std::string high = "+" + std::to_string(bound);
  // Both bounds are padded to six characters, so 5000 takes as much room as 10000 and the bars and
  // values line up in all six rows.
  mvprintw(row, 1, "%c %6s ", label, low.c_str());
  const int barWidth = width - kGaugeFixedWidth;
  drawGaugeBar(row, kGaugeBarColumn - 1, barWidth, value, bound, kGaugeColour);
  mvprintw(row, kGaugeBarColumn + barWidth + 1, " %-6s ", high.c_str());
  // A missing value shows as two dashes, so it cannot be mistaken for an axis at 0.
  if (value) {
    printw("%6d", *value);
  } else {
    attron(A_DIM);
    printw("%6s", "--");
    attroff(A_DIM);
  }
}

void drawButtons(int row, std::optional<std::uint32_t> buttons) {
  mvprintw(row, 1, "buttons");
  if (!buttons) {
    attron(A_DIM);
    mvprintw(row, kButtonColumn, "unknown");
    attroff(A_DIM);
    return;
  }
  // A pressed button stands in brackets, so that it shows without colour and in captured text.
  for (int button = 0; button < kButtons; ++button) {
    const bool pressed = (*buttons & (1u << button)) != 0;
    // Both forms below take the four characters of kButtonWidth, so pressing a button does not
    // move its neighbours; button 12 starts at column 54.
    const int column = kButtonColumn + button * kButtonWidth;
    if (pressed) {
      attron(A_REVERSE | COLOR_PAIR(kGoodColour));
      mvprintw(row, column, "[%2d]", button + 1);
      attroff(A_REVERSE | COLOR_PAIR(kGoodColour));
    } else {
      mvprintw(row, column, " %2d ", button + 1);
    }
  }
}

void drawProgress(int row, const std::string& what, std::chrono::microseconds paused,
                  std::chrono::microseconds expected, int width) {
  // An expected time of 0, as set when a step begins, counts as no progress and keeps the division
  // from being by zero.
  const double fraction =
      expected.count() > 0 ? std::min(1.0, paused.count() / static_cast<double>(expected.count()))
                           : 0.0;
  mvprintw(row, 1, "%s [", what.c_str());
  // The label starts at column 1 and is followed by a space and the bracket. The 22 characters of
  // "configuring the device" put the first cell at column 25, which leaves 37 cells at 80 columns.
  const int start = 3 + static_cast<int>(what.size());
  const int barWidth = std::max(width - start - 18, 10);
  const int filled = static_cast<int>(fraction * barWidth);
  attron(COLOR_PAIR(kBusyColour));
  for (int i = 0; i < barWidth; ++i) {
    mvaddch(row, start + i, i < filled ? '=' : ' ');
  }
  attroff(COLOR_PAIR(kBusyColour));
  mvprintw(row, start + barWidth, "] %4.1f of %3.1f s", paused.count() / 1e6,
           expected.count() / 1e6);
}

std::string bringUpLabel(const host::StateChange& state, host::BringUpStep step) {
  if (step == host::BringUpStep::kConfigure) {
    return "configuring the device";
  }
  return state.attempt > 0 ? "enabling, attempt " + std::to_string(state.attempt)
                           : std::string("enabling the device");
}

}  // namespace

LiveView::LiveView(std::string devicePath, int rate, std::optional<std::uint64_t> count)
    : devicePath_(std::move(devicePath)), rate_(rate), count_(count) {}

// Returns a copy made under the lock, so the caller's text stays as it is when a later failure
// replaces the stored one.
std::string LiveView::failureLog() const {
  std::lock_guard lock(mutex_);
  return snapshot_.failureLog;
}

std::string LiveView::logSinceLastUp() const {
  std::lock_guard lock(mutex_);
  return snapshot_.logSinceLastUp;
}

void LiveView::addLog(std::string_view text) {
  std::lock_guard lock(mutex_);
  // Kept whole, carriage returns included, while logLines holds the latest five lines.
  snapshot_.logSinceLastUp += text;
  for (char c : text) {
    if (c == '\n') {
      snapshot_.logLines.push_back(std::move(snapshot_.partialLogLine));
      snapshot_.partialLogLine.clear();
      // Counts finished lines, also those dropped from the front, which gives each line a lasting
      // number that onStateChange can compare.
      ++snapshot_.logLinesAdded;
      if (snapshot_.logLines.size() > kLogLinesShown) {
        snapshot_.logLines.pop_front();
      }
    } else if (c != '\r') {
      snapshot_.partialLogLine += c;
    }
  }
}

void LiveView::onEvent(const SpcballEvent& event, std::chrono::steady_clock::time_point) {
  std::lock_guard lock(mutex_);
  snapshot_.last = event;
  snapshot_.known = true;
  ++snapshot_.events;
  if (count_ && snapshot_.events >= *count_ && loop_ != nullptr) {
    loop_->requestStop();
  }
}

void LiveView::onStateChange(const host::StateChange& change) {
  everUp_ = everUp_ || change.state == host::DeviceState::kUp;
  if (change.state == host::DeviceState::kUp) {
    // The next outage is explained afresh, even if it fails in the same way as the last one.
    explainedFailure_.reset();
  }
  // Why it is not up (or not back), once for each way it fails.
  if (change.state == host::DeviceState::kReconnecting && whyNotUp_ &&
      (everUp_ ? !change.failureLog.empty() && explainedFailure_ != change.failureLog
               : !explainedFailure_)) {
    // Until the device has been up once, one explanation is enough, whatever fails later. After
    // that, a new one is given when the failure text is not empty and differs from the one last
    // explained. Before the first success an empty text is stored as well, and so counts as
    // explained.
    explainedFailure_ = change.failureLog;
    // A sentence a row, so that the rows under the gauges cut off less of it.
    std::string why = std::string("spcball monitor: ") + (everUp_ ? "not back yet: " : "not up: ") +
                      whyNotUp_(change.failureLog) + "\n";
    // Searching on from the same position still ends, because the full stop found is now followed
    // by a line end and no longer matches. "A. B" becomes "A." on one row and an indented "B" on
    // the next.
    for (std::size_t at = why.find(". "); at != std::string::npos; at = why.find(". ", at)) {
      why.replace(at, 2, ".\n  ");
    }
    addLog(why);
  }
  // Taken only now, because addLog() above takes mutex_ itself.
  std::lock_guard lock(mutex_);
  snapshot_.everUp = everUp_;
  snapshot_.state = change;
  // The countdown that draw() shows while reconnecting is measured from here.
  snapshot_.stateSince = std::chrono::steady_clock::now();
  // Whatever the device reported before is history now; after it is up again, the values are
  // known once it reports.
  snapshot_.known = false;
  switch (change.state) {
    case host::DeviceState::kUp: {
      snapshot_.logSinceLastUp.clear();
      const std::uint64_t firstShown = snapshot_.logLinesAdded - snapshot_.logLines.size();
      for (std::uint64_t line = firstShown;
           line < snapshot_.linesOverOnceUp && !snapshot_.logLines.empty(); ++line) {
        snapshot_.logLines.pop_front();
      }
      break;
    }
    case host::DeviceState::kLost:
    case host::DeviceState::kReconnecting:
      // Lines so far, including an explanation added above, concern the outage and go once the
      // device is up; what is logged after this change stays.
      snapshot_.linesOverOnceUp = snapshot_.logLinesAdded;
      break;
    case host::DeviceState::kFailed:
      snapshot_.failureLog = change.failureLog;
      break;
    case host::DeviceState::kBringingUp:
    case host::DeviceState::kStopped:
      break;
  }
  if (change.state == host::DeviceState::kBringingUp) {
    snapshot_.step = change.step;
    snapshot_.paused = std::chrono::microseconds(0);
    snapshot_.expected = std::chrono::microseconds(0);
  }
}

void LiveView::onBringUpProgress(host::BringUpStep step, std::chrono::microseconds paused,
                                 std::chrono::microseconds expected) {
  std::lock_guard lock(mutex_);
  snapshot_.step = step;
  snapshot_.paused = paused;
  snapshot_.expected = expected;
}

void LiveView::draw(const Snapshot& snapshot, double eventRate, bool stopping) {
  using host::DeviceState;
  erase();
  const int width = COLS;
  // The rest of the method uses fixed rows and takes width - 9 and width - 2 as they are, so it
  // relies on this test having turned small terminals away.
  if (drewSizeNotice(kLeastWidth, kLeastHeight)) {
    return;
  }
  attron(A_BOLD);
  mvprintw(0, 1, "spcball monitor");
  attroff(A_BOLD);
  // The rate stays whole; the path gives way, keeping its end.
  const std::string rate = "  " + std::to_string(rate_) + " bit/s";
  // At 80 columns and 9600 bit/s the path gets 38 characters and the whole text 52, which ends
  // clear of the "q: quit" on the right. The lower limit of 0 matters because a negative number
  // cast to size_t would become huge.
  const int room = std::max(0, width - 28 - 2 - static_cast<int>(rate.size()));
  const std::string where =
      "  " + keepingTheEnd(devicePath_, static_cast<std::size_t>(room)) + rate;
  addnstr(where.c_str(), std::max(0, width - 28));
  mvprintw(0, width - 9, "q: quit");

  const host::StateChange& state = snapshot.state;
  const bool up = state.state == DeviceState::kUp;
  const short colour =
      up ? kGoodColour
         : (state.state == DeviceState::kFailed || state.state == DeviceState::kLost ? kBadColour
                                                                                     : kBusyColour);
  // A device that never came up is not reconnecting: it is waited for.
  const std::string stateName = stopping ? "stopping"
                                : state.state == DeviceState::kReconnecting && !snapshot.everUp
                                    ? "waiting"
                                    : std::string(host::toString(state.state));
  mvprintw(kStateRow, 1, "state: ");
  attron(COLOR_PAIR(colour) | A_BOLD);
  printw("%s", stateName.c_str());
  attroff(COLOR_PAIR(colour) | A_BOLD);
  printw("   events: %llu   rate: %.1f/s", static_cast<unsigned long long>(snapshot.events),
         eventRate);

  const bool known = up && snapshot.known;
  const SpcballEvent& event = snapshot.last;
  const std::array<std::pair<char, int>, 6> axes{{{'x', event.x},
                                                  {'y', event.y},
                                                  {'z', event.z},
                                                  {'a', event.a},
                                                  {'b', event.b},
                                                  {'c', event.c}}};
  for (std::size_t i = 0; i < axes.size(); ++i) {
    drawGauge(kFirstGaugeRow + static_cast<int>(i), axes[i].first,
              known ? std::optional(axes[i].second) : std::nullopt,
              i < 3 ? kTranslationBound : kRotationBound, width);
  }
  drawButtons(kButtonRow, known ? std::optional(event.buttons) : std::nullopt);

  switch (state.state) {
    case DeviceState::kBringingUp:
      drawProgress(kStatusRow, bringUpLabel(state, snapshot.step), snapshot.paused,
                   snapshot.expected, width);
      break;
    case DeviceState::kUp:
      // Holds after a reconnect as well, until the first new event.
      if (!snapshot.known) {
        mvprintw(kStatusRow, 1, "up; no event yet: move the ball or press a button");
      }
      break;
    case DeviceState::kLost:
      mvprintw(kStatusRow, 1, "device lost: %s", state.detail.c_str());
      break;
    case DeviceState::kReconnecting: {
      // Worked out anew for each frame: 1.2 s into a wait of 5 s shows 3.8 s. The result is held
      // at 0 in case the next attempt starts later than planned.
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - snapshot.stateSince);
      const auto left = std::max(state.retryIn - waited, std::chrono::milliseconds(0));
      mvprintw(kStatusRow, 1, "%s; trying again in %.1f s (attempt %d)",
               snapshot.everUp ? "device lost" : "not up yet",
               static_cast<double>(left.count()) / 1000.0, state.attempt);
      break;
    }
    case DeviceState::kFailed:
      mvprintw(kStatusRow, 1, "failed: %s", state.detail.c_str());
      break;
    case DeviceState::kStopped:
      break;
  }

  // A terminal of 16 rows has room for two lines. The oldest are dropped first, and an unfinished
  // line counts as the newest.
  const int logRows = std::max(0, LINES - kFirstLogRow);
  std::deque<std::string> lines = snapshot.logLines;
  if (!snapshot.partialLogLine.empty()) {
    lines.push_back(snapshot.partialLogLine);
  }
  while (static_cast<int>(lines.size()) > logRows) {
    lines.pop_front();
  }
  int row = kFirstLogRow;
  attron(A_DIM);
  for (const std::string& line : lines) {
    mvaddnstr(row++, 1, line.c_str(), width - 2);
  }
  attroff(A_DIM);
  refresh();
}

void LiveView::run(const std::atomic<bool>& loopEnded, const std::function<bool()>& stopping) {
  const CursesScreen screen(std::chrono::milliseconds(kFrameMilliseconds),
                            {{kGaugeColour, COLOR_CYAN},
                             {kGoodColour, COLOR_GREEN},
                             {kBusyColour, COLOR_YELLOW},
                             {kBadColour, COLOR_RED}});
  if (!screen.opened()) {
    // terminalCanShowIt() said yes; should the terminal still refuse, the loop runs unseen.
    while (!loopEnded) {
      // run() lasts as long as the loop even without a screen, so it checks the flag every 50 ms
      // instead of returning at once.
      usleep(kFrameMilliseconds * 1000);
    }
    return;
  }
  using Clock = std::chrono::steady_clock;
  auto rateStart = Clock::now();
  std::uint64_t rateStartEvents = 0;
  double eventRate = 0;
  while (!loopEnded) {
    Snapshot snapshot;
    {
      // Held for the copy alone, so that drawing and waiting for a key do not block the callbacks.
      std::lock_guard lock(mutex_);
      snapshot = snapshot_;
    }
    const auto now = Clock::now();
    const std::chrono::duration<double> elapsed = now - rateStart;
    // The rate is renewed after at least half a second and shows 0.0 until the first time: 30
    // events in 0.6 s give 50.0/s.
    if (elapsed.count() >= 0.5) {
      eventRate = static_cast<double>(snapshot.events - rateStartEvents) / elapsed.count();
      rateStart = now;
      rateStartEvents = snapshot.events;
    }
    draw(snapshot, eventRate, stopping());
    const int key = getch();
    if ((key == 'q' || key == 'Q') && loop_ != nullptr) {
      loop_->requestStop();
    }
  }
}

}  // namespace spcball::tools
