/*
 * Tells whether the terminal is smaller than a view needs in either dimension and, if so, writes
 * two lines from the top left, each cut to the terminal's width.
 */
#include "tools/screen/size_notice.h"

#include <cstdio>

#include <ncurses.h>

namespace spcball::tools {

bool drewSizeNotice(int leastWidth, int leastHeight) {
  const int width = COLS;
  if (width >= leastWidth && LINES >= leastHeight) {
    return false;
  }
  char request[96];
  std::snprintf(request, sizeof request, "enlarge the terminal to at least %d x %d", leastWidth,
                leastHeight);
  mvaddnstr(0, 0, request, width);
  char now[64];
  std::snprintf(now, sizeof now, "(it is %d x %d; q: quit)", width, LINES);
  mvaddnstr(1, 0, now, width);
  refresh();
  return true;
}

}  // namespace spcball::tools
