/*
 * Shows a device loop on a terminal with ncurses while the loop runs on another thread. The
 * observer callbacks and addLog write into snapshot_ under mutex_; run() copies it once a frame
 * under the same lock and draws from the copy, so slow terminal output does not hold up the
 * callbacks. The q key and the event count do not end the view themselves: they ask the attached
 * loop to stop, and run() returns once loopEnded is set.
 */
#include "tools/live_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#define NCURSES_NOMACROS
#include <ncurses.h>

namespace spcball::tools {
namespace {

// The driver clamps translations to +-10000 and rotations to +-5000.
constexpr int kTranslationBound = 10000;
constexpr int kRotationBound = 5000;
constexpr std::size_t kLogLinesShown = 5;
constexpr int kFrameMilliseconds = 50;

// Pairs start at 1 because ncurses keeps pair 0 for the default colours.
enum ColourPair : short { kGaugeColour = 1, kGoodColour = 2, kBusyColour = 3, kBadColour = 4 };

// The bar grows from the middle, to the right for positive values and to the left for negative
// ones. At 80 columns barWidth is 62 and half is 31, so 5000 of 10000 rounds 15.5 up to 16 cells,
// positions 31 to 46. A value beyond bound fills its half and no more.
void drawGauge(int row, char label, int value, int bound, int width) {
  mvaddch(row, 1, static_cast<chtype>(label));
  const int barWidth = std::max(width - 18, 10);
  const int half = barWidth / 2;
  const int cells = static_cast<int>(
      std::lround(std::min(1.0, std::abs(value) / static_cast<double>(bound)) * half));
  mvaddch(row, 3, '[');
  attron(COLOR_PAIR(kGaugeColour));
  for (int i = 0; i < barWidth; ++i) {
    // For 0 the second range is empty, so the '|' in the middle stays visible; a positive value
    // covers it.
    const bool filled =
        value > 0 ? (i >= half && i < half + cells) : (i < half && i >= half - cells);
    mvaddch(row, 4 + i, filled ? '#' : (i == half ? '|' : ' '));
  }
  attroff(COLOR_PAIR(kGaugeColour));
  mvaddch(row, 4 + barWidth, ']');
  mvprintw(row, 6 + barWidth, "%6d", value);
}

void drawProgress(int row, const char* what, std::chrono::microseconds paused,
                  std::chrono::microseconds expected, int width) {
  const double fraction =
      expected.count() > 0 ? std::min(1.0, paused.count() / static_cast<double>(expected.count()))
                           : 0.0;
  mvprintw(row, 1, "%s", what);
  const int barWidth = std::max(width - 40, 10);
  // Truncated, so the last cell fills once the whole pause has passed: 1 s of 2 s fills 20 of the
  // 40 cells at 80 columns.
  const int filled = static_cast<int>(fraction * barWidth);
  mvaddch(row, 24, '[');
  attron(COLOR_PAIR(kBusyColour));
  for (int i = 0; i < barWidth; ++i) {
    mvaddch(row, 25 + i, i < filled ? '=' : ' ');
  }
  attroff(COLOR_PAIR(kBusyColour));
  mvprintw(row, 25 + barWidth, "] %4.1f of %3.1f s", paused.count() / 1e6, expected.count() / 1e6);
}

}  // namespace

LiveView::LiveView(std::string devicePath, int rate, std::optional<std::uint64_t> count)
    : devicePath_(std::move(devicePath)), rate_(rate), count_(count) {}

void LiveView::addLog(std::string_view text) {
  std::lock_guard lock(mutex_);
  for (char c : text) {
    if (c == '\n') {
      snapshot_.logLines.push_back(std::move(snapshot_.partialLogLine));
      // A moved-from string holds an unspecified value, so it is cleared before the next line is
      // collected in it.
      snapshot_.partialLogLine.clear();
      if (snapshot_.logLines.size() > kLogLinesShown) {
        snapshot_.logLines.pop_front();
      }
    } else if (c != '\r') {
      snapshot_.partialLogLine += c;
    }
  }
}

void LiveView::onEvent(const SpcballEvent& event, std::chrono::system_clock::time_point) {
  std::lock_guard lock(mutex_);
  snapshot_.last = event;
  ++snapshot_.events;
  // Compares with >= because events may still come between the request and the end of the loop.
  if (count_ && snapshot_.events >= *count_ && loop_ != nullptr) {
    loop_->requestStop();
  }
}

void LiveView::onStateChange(const host::StateChange& change) {
  std::lock_guard lock(mutex_);
  snapshot_.state = change;
  // A bring-up step starts with an empty bar; otherwise the previous step's progress would show
  // until the first report.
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
  attron(A_BOLD);
  mvprintw(0, 1, "spcball monitor");
  attroff(A_BOLD);
  printw("  %s  %d bit/s", devicePath_.c_str(), rate_);
  mvprintw(0, std::max(0, width - 10), "q: quit");

  const host::StateChange& state = snapshot.state;
  const bool up = state.state == DeviceState::kUp;
  const short colour =
      up ? kGoodColour
         : (state.state == DeviceState::kFailed || state.state == DeviceState::kLost ? kBadColour
                                                                                     : kBusyColour);
  mvprintw(1, 1, "state: ");
  attron(COLOR_PAIR(colour) | A_BOLD);
  // The temporary string lives until printw returns, so its c_str() is valid for the call.
  printw("%s", stopping ? "stopping" : std::string(host::toString(state.state)).c_str());
  attroff(COLOR_PAIR(colour) | A_BOLD);
  printw("   events: %llu   rate: %.1f/s", static_cast<unsigned long long>(snapshot.events),
         eventRate);

  const SpcballEvent& event = snapshot.last;
  const std::array<std::pair<char, int>, 6> axes{{{'x', event.x},
                                                  {'y', event.y},
                                                  {'z', event.z},
                                                  {'a', event.a},
                                                  {'b', event.b},
                                                  {'c', event.c}}};
  for (std::size_t i = 0; i < axes.size(); ++i) {
    // Rows 3 to 5 hold x, y and z, rows 7 to 9 hold a, b and c: the extra 1 leaves a blank row
    // between translations and rotations.
    drawGauge(3 + static_cast<int>(i) + (i >= 3 ? 1 : 0), axes[i].first, axes[i].second,
              i < 3 ? kTranslationBound : kRotationBound, width);
  }

  mvprintw(11, 1, "buttons");
  for (int button = 0; button < 12; ++button) {
    // Bit n stands for button n + 1, so a value of 5 lights buttons 1 and 3.
    const bool pressed = (event.buttons & (1u << button)) != 0;
    if (pressed) {
      attron(A_REVERSE | COLOR_PAIR(kGoodColour));
    }
    mvprintw(11, 10 + button * 5, "[%2d]", button + 1);
    if (pressed) {
      attroff(A_REVERSE | COLOR_PAIR(kGoodColour));
    }
  }

  switch (state.state) {
    case DeviceState::kBringingUp:
      drawProgress(13,
                   snapshot.step == host::BringUpStep::kConfigure ? "configuring the device"
                                                                  : "enabling the device",
                   snapshot.paused, snapshot.expected, width);
      break;
    case DeviceState::kLost:
      mvprintw(13, 1, "device lost: %s", state.detail.c_str());
      break;
    case DeviceState::kReconnecting:
      mvprintw(13, 1, "device lost; trying again in %.1f s (attempt %d)",
               static_cast<double>(state.retryIn.count()) / 1000.0, state.attempt);
      break;
    case DeviceState::kFailed:
      mvprintw(13, 1, "failed: %s", state.detail.c_str());
      break;
    default:
      break;
  }

  int row = 15;
  attron(A_DIM);
  for (const std::string& line : snapshot.logLines) {
    // Held at 0 or more, as ncurses takes a count of -1 to mean the whole string.
    mvaddnstr(row++, 1, line.c_str(), std::max(0, width - 2));
  }
  if (!snapshot.partialLogLine.empty()) {
    mvaddnstr(row, 1, snapshot.partialLogLine.c_str(), std::max(0, width - 2));
  }
  attroff(A_DIM);
  refresh();
}

void LiveView::run(const std::atomic<bool>& loopEnded, const std::function<bool()>& stopping) {
  initscr();
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  // getch() in the loop below waits at most this long, which paces the drawing at up to about 20
  // frames a second while no key is pressed.
  timeout(kFrameMilliseconds);
  if (has_colors()) {
    start_color();
    // Lets -1 in init_pair stand for the terminal's own background.
    use_default_colors();
    init_pair(kGaugeColour, COLOR_CYAN, -1);
    init_pair(kGoodColour, COLOR_GREEN, -1);
    init_pair(kBusyColour, COLOR_YELLOW, -1);
    init_pair(kBadColour, COLOR_RED, -1);
  }
  using Clock = std::chrono::steady_clock;
  auto rateStart = Clock::now();
  std::uint64_t rateStartEvents = 0;
  double eventRate = 0;
  while (!loopEnded) {
    Snapshot snapshot;
    {
      std::lock_guard lock(mutex_);
      snapshot = snapshot_;
    }
    const auto now = Clock::now();
    const std::chrono::duration<double> elapsed = now - rateStart;
    // Measured over at least half a second, since a single 50 ms frame would make the figure jump:
    // 10 events in 0.5 s show as 20.0/s.
    if (elapsed.count() >= 0.5) {
      eventRate = static_cast<double>(snapshot.events - rateStartEvents) / elapsed.count();
      rateStart = now;
      rateStartEvents = snapshot.events;
    }
    draw(snapshot, eventRate, stopping());
    const int key = getch();
    if ((key == 'q' || key == 'Q') && loop_ != nullptr) {
      // Drawing goes on until loopEnded, so the user can see that the stop is under way.
      loop_->requestStop();
    }
  }
  endwin();
}

}  // namespace spcball::tools
