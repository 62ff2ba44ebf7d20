// What the terminal on standard output can do, as its terminfo entry (named by TERM) says.
// Kept apart from the drawing: <term.h> defines a macro for every terminal capability, with
// names such as `lines` and `buttons`.
#ifndef TOOLS_SCREEN_TERMINAL_TYPE_H_
#define TOOLS_SCREEN_TERMINAL_TYPE_H_

#include <string>

namespace spcball::tools {

// Whether the terminal can show a full-screen view: its type is known and it can place its
// cursor. When not, `why` says what is wrong in a few words ("TERM is not set").
bool terminalCanDrawScreens(std::string& why);

}  // namespace spcball::tools

#endif  // TOOLS_SCREEN_TERMINAL_TYPE_H_
