// A curses screen on the terminal of standard input and output, for a full-screen view's
// lifetime: keys read one at a time without echo (arrows and the like as one key each), no
// cursor, a read of a key waiting at most one frame, and the view's colours over the terminal's
// own background. When it goes, the terminal is as it was.
#ifndef TOOLS_SCREEN_CURSES_SCREEN_H_
#define TOOLS_SCREEN_CURSES_SCREEN_H_

#include <chrono>
#include <initializer_list>

struct screen;  // curses's SCREEN

namespace spcball::tools {

class CursesScreen {
 public:
  // A colour pair of the view: its number and its foreground colour (COLOR_CYAN, ...).
  struct Colour {
    short pair;
    short foreground;
  };

  CursesScreen(std::chrono::milliseconds frame, std::initializer_list<Colour> colours);
  ~CursesScreen();
  CursesScreen(const CursesScreen&) = delete;
  CursesScreen& operator=(const CursesScreen&) = delete;

  // False when the terminal refused to be one: nothing can be drawn then.
  bool opened() const { return screen_ != nullptr; }

 private:
  struct screen* screen_;
};

}  // namespace spcball::tools

#endif  // TOOLS_SCREEN_CURSES_SCREEN_H_
