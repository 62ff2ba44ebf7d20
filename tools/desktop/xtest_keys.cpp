/*
 * Sends key events through XTEST and mirrors the codes held down in the HeldKeyFile. held_ decides
 * when a key really goes down or up, as several keysyms can share a key code. press() writes the
 * file before its event and release() after it, so a process killed in between leaves a code too
 * many, never one too few. releaseLeftOver() sorts out the surplus by asking the server what is
 * down.
 */
#include "tools/desktop/xtest_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace spcball::desktop {
namespace {

std::string keyName(KeySym key) {
  const char* name = XKeysymToString(key);
  if (name != nullptr) {
    return name;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", key);
  return hex;
}

}  // namespace

XTestKeys::XTestKeys(Display* display, HeldKeyFile heldKeys, Tell tell)
    : display_(display), heldKeys_(std::move(heldKeys)), tell_(std::move(tell)) {}

bool XTestKeys::available(Display* display, std::string& why) {
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor) == 0) {
    why = "the X server has no XTEST extension";
    return false;
  }
  return true;
}

std::vector<std::string> XTestKeys::releaseLeftOver() {
  // One bit for each of the 256 key codes, 8 to a byte: code 37 is bit 5 of byte 4.
  std::array<char, 32> keymap{};
  XQueryKeymap(display_, keymap.data());
  // The other keys first and the modifiers last, as a chord is released.
  std::vector<std::pair<int, KeySym>> keys;
  std::vector<std::pair<int, KeySym>> modifiers;
  for (const int code : heldKeys_.read()) {
    // A code in the file that is no longer down needs no release.
    if ((keymap[code / 8] & (1 << (code % 8))) == 0) {
      continue;
    }
    const auto key =
        static_cast<KeySym>(XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, 0));
    (IsModifierKey(key) ? modifiers : keys).emplace_back(code, key);
  }
  keys.insert(keys.end(), modifiers.begin(), modifiers.end());
  std::vector<std::string> released;
  for (const auto& [code, key] : keys) {
    XTestFakeKeyEvent(display_, static_cast<unsigned>(code), False, CurrentTime);
    released.push_back(keyName(key));
  }
  XFlush(display_);
  // Leaves just what this object itself holds; with nothing held, the file is removed.
  heldKeys_.write(held_.codes());
  return released;
}

bool XTestKeys::press(KeySym key) {
  const int code = XKeysymToKeycode(display_, key);
  if (code == 0) {
    if (unmappedTold_.insert(key).second) {
      tell_("no key of the X keyboard map types " + keyName(key) +
            ", so chords with it are sent without it; `xmodmap -pke` lists the map");
    }
    return false;
  }
  // The key is already down through another press, so neither the file nor the server needs a
  // change.
  if (!held_.press(key, code)) {
    return true;
  }
  // A failed write is told once and does not stop the key from being sent.
  if (!heldKeys_.write(held_.codes()) && !fileFailureTold_) {
    fileFailureTold_ = true;
    tell_("cannot keep the keys held in " + heldKeys_.path() + " (" + std::strerror(errno) +
          "): keys held when this process is killed stay down");
  }
  XTestFakeKeyEvent(display_, static_cast<unsigned>(code), True, CurrentTime);
  XFlush(display_);
  return true;
}

void XTestKeys::release(KeySym key) {
  const auto code = held_.release(key);
  // Nothing to send: the key was not held, or something else still holds its code.
  if (!code) {
    return;
  }
  XTestFakeKeyEvent(display_, static_cast<unsigned>(*code), False, CurrentTime);
  XFlush(display_);
  heldKeys_.write(held_.codes());
}

}  // namespace spcball::desktop
