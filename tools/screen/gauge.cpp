/*
 * Draws one axis value as a text bar with curses calls and leaves refreshing the screen to the
 * caller.
 */
#include "tools/screen/gauge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#define NCURSES_NOMACROS
#include <ncurses.h>

namespace spcball::tools {

void drawGaugeBar(int row, int column, int width, std::optional<int> value, int bound,
                  short colourPair) {
  mvaddch(row, column, '[');
  const int half = width / 2;
  // Capping the ratio at 1 keeps cells within half: at width 21 half is 10, so with bound 100 a
  // value of 50 fills 5 cells and 250 fills 10.
  const int cells =
      value ? static_cast<int>(
                  std::lround(std::min(1.0, std::abs(*value) / static_cast<double>(bound)) * half))
            : 0;
  const auto look = value ? COLOR_PAIR(colourPair) : A_DIM;
  attron(look);
  for (int i = 0; i < width; ++i) {
    // The middle cell marks zero and stays; a value fills from it outwards.
    const bool filled =
        value && (*value > 0 ? (i > half && i <= half + cells) : (i < half && i >= half - cells));
    mvaddch(row, column + 1 + i, filled ? '#' : (i == half ? '|' : ' '));
  }
  attroff(look);
  mvaddch(row, column + 1 + width, ']');
}

}  // namespace spcball::tools
