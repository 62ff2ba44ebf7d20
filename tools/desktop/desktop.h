// `spcball desktop`: the part of the server that runs in the user's graphical session, where it
// sends the keys of the buttons mapped to key chords and tells the server the application in
// focus.
#ifndef TOOLS_DESKTOP_DESKTOP_H_
#define TOOLS_DESKTOP_DESKTOP_H_

#include "tools/desktop/desktop_options.h"
#include "tools/options/command_options.h"

namespace spcball::tools {

// Returns the exit status.
int runDesktop(const DesktopCommand& command);

}  // namespace spcball::tools

#endif  // TOOLS_DESKTOP_DESKTOP_H_
