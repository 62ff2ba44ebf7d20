/*
 * Takes the terminal over on construction and gives it back on destruction; when newterm fails,
 * screen_ stays null and both leave the terminal's modes alone.
 */
#include "tools/screen/curses_screen.h"

#include <cstdio>

#define NCURSES_NOMACROS
#include <ncurses.h>

namespace spcball::tools {

CursesScreen::CursesScreen(std::chrono::milliseconds frame, std::initializer_list<Colour> colours)
    : screen_(newterm(nullptr, stdout, stdin)) {
  if (screen_ == nullptr) {
    return;
  }
  set_term(screen_);
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  timeout(static_cast<int>(frame.count()));
  if (has_colors()) {
    start_color();
    use_default_colors();
    for (const Colour& colour : colours) {
      // Background -1, the terminal's own colour, is accepted because use_default_colors() ran
      // first.
      init_pair(colour.pair, colour.foreground, -1);
    }
  }
}

CursesScreen::~CursesScreen() {
  if (screen_ != nullptr) {
    endwin();
    delscreen(screen_);
  }
}

}  // namespace spcball::tools
