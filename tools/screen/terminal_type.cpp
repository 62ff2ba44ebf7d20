#include "tools/screen/terminal_type.h"

#include <unistd.h>

#include <cstdlib>

#include <curses.h>
#include <term.h>

namespace spcball::tools {

bool terminalCanDrawScreens(std::string& why) {
  const char* name = std::getenv("TERM");
  if (name == nullptr || *name == '\0') {
    why = "TERM is not set";
    return false;
  }
  int error = 0;
  if (setupterm(name, STDOUT_FILENO, &error) != OK) {
    why = "the terminal type \"" + std::string(name) + "\" is unknown here";
    return false;
  }
  // A string capability the entry lacks is null; one that is not a string capability is -1.
  const char* placeCursor = tigetstr("cup");
  const bool addressable = placeCursor != nullptr && placeCursor != reinterpret_cast<char*>(-1);
  del_curterm(cur_term);
  if (!addressable) {
    why = "the terminal type \"" + std::string(name) + "\" cannot place its cursor";
    return false;
  }
  return true;
}

}  // namespace spcball::tools
