// The kernel's key code for an X11 keysym, for the keys a chord may name: what a uinput keyboard
// sends. A key code names a key of a US keyboard; the session's layout makes it a character, so
// that on another layout a letter or a punctuation key may come out as another one (the
// keysyms of modifiers, function keys, the keypad and the cursor keys do not depend on it).
#ifndef TOOLS_DESKTOP_EVDEV_KEYS_H_
#define TOOLS_DESKTOP_EVDEV_KEYS_H_

#include <optional>
#include <vector>

#include "tools/desktop/chord_keys.h"

namespace spcball::desktop {

// The key code (KEY_... of linux/input-event-codes.h) that types `key` on a US layout, the
// shifted keysym of a key included ("A" and "a", "exclam" and "1"); nothing for a keysym no key
// types.
std::optional<int> evdevKeyCode(KeySym key);

// Every key code evdevKeyCode() answers, once each: the keys a uinput keyboard needs.
std::vector<int> evdevKeyCodes();

}  // namespace spcball::desktop

#endif  // TOOLS_DESKTOP_EVDEV_KEYS_H_
