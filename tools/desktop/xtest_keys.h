// Keys sent to an X server through its XTEST extension, as if typed on its keyboard: they reach
// the window in focus, X11 applications under XWayland included. Every key held is kept in a
// HeldKeyFile first, so that the next start can release what a killed process left down.
#ifndef TOOLS_DESKTOP_XTEST_KEYS_H_
#define TOOLS_DESKTOP_XTEST_KEYS_H_

#include <X11/Xlib.h>

#include <set>
#include <string>

#include "tools/desktop/chord_keys.h"
#include "tools/desktop/held_key_file.h"

namespace spcball::desktop {

class XTestKeys : public KeyOutput {
 public:
  // `display` stays open for the output's life; `tell` gets what the user should know, once.
  XTestKeys(Display* display, HeldKeyFile heldKeys, Tell tell);
  XTestKeys(const XTestKeys&) = delete;
  XTestKeys& operator=(const XTestKeys&) = delete;

  // Whether `display` has the extension; why not in `why` when it has not.
  static bool available(Display* display, std::string& why);

  // Releases the keys that the held-key file names and the X server has down: those an earlier
  // process left. Their names, for the user.
  std::vector<std::string> releaseLeftOver();

  bool press(KeySym key) override;
  void release(KeySym key) override;

 private:
  Display* display_;
  HeldKeyFile heldKeys_;
  Tell tell_;
  // The key codes down, with how many keysyms hold each ("KP_1" and "KP_End" share a key).
  HeldCodes held_;
  std::set<KeySym> unmappedTold_;
  bool fileFailureTold_ = false;
};

}  // namespace spcball::desktop

#endif  // TOOLS_DESKTOP_XTEST_KEYS_H_
