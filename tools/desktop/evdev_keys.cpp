/*
 * Maps keysyms to kernel key codes through tables: three arrays indexed by the distance from the
 * first keysym of a run, and a list of pairs for the rest. evdevKeyCode() tries the runs first and
 * then searches the list. evdevKeyCodes() gathers the codes of the same tables, so a key added to
 * one of them is both found and enabled on the keyboard without further change.
 */
#include "tools/desktop/evdev_keys.h"

#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <utility>

namespace spcball::desktop {
namespace {

// One pair of the list. Several keysyms may share a code, as XK_minus and XK_underscore share
// KEY_MINUS, but a keysym should stand in the list once, since the search stops at the first
// match.
struct KeyCode {
  KeySym key;
  int code;
};

// Keys outside the runs of letters, digits and function keys.
constexpr KeyCode kNamedKeys[] = {
    // Modifiers. Meta is the Super key on today's keyboards.
    {XK_Shift_L, KEY_LEFTSHIFT},
    {XK_Shift_R, KEY_RIGHTSHIFT},
    {XK_Control_L, KEY_LEFTCTRL},
    {XK_Control_R, KEY_RIGHTCTRL},
    {XK_Alt_L, KEY_LEFTALT},
    {XK_Alt_R, KEY_RIGHTALT},
    {XK_ISO_Level3_Shift, KEY_RIGHTALT},
    {XK_Super_L, KEY_LEFTMETA},
    {XK_Super_R, KEY_RIGHTMETA},
    {XK_Meta_L, KEY_LEFTMETA},
    {XK_Meta_R, KEY_RIGHTMETA},
    {XK_Hyper_L, KEY_LEFTMETA},
    {XK_Hyper_R, KEY_RIGHTMETA},
    {XK_Caps_Lock, KEY_CAPSLOCK},
    {XK_Num_Lock, KEY_NUMLOCK},
    {XK_Scroll_Lock, KEY_SCROLLLOCK},
    // Editing and moving.
    {XK_Escape, KEY_ESC},
    {XK_Tab, KEY_TAB},
    {XK_ISO_Left_Tab, KEY_TAB},
    {XK_Return, KEY_ENTER},
    {XK_BackSpace, KEY_BACKSPACE},
    {XK_Delete, KEY_DELETE},
    {XK_Insert, KEY_INSERT},
    {XK_Home, KEY_HOME},
    {XK_End, KEY_END},
    {XK_Prior, KEY_PAGEUP},
    {XK_Next, KEY_PAGEDOWN},
    {XK_Left, KEY_LEFT},
    {XK_Right, KEY_RIGHT},
    {XK_Up, KEY_UP},
    {XK_Down, KEY_DOWN},
    {XK_Print, KEY_SYSRQ},
    {XK_Pause, KEY_PAUSE},
    {XK_Menu, KEY_COMPOSE},
    {XK_space, KEY_SPACE},
    // Punctuation, unshifted and shifted.
    {XK_minus, KEY_MINUS},
    {XK_underscore, KEY_MINUS},
    {XK_equal, KEY_EQUAL},
    {XK_plus, KEY_EQUAL},
    {XK_bracketleft, KEY_LEFTBRACE},
    {XK_braceleft, KEY_LEFTBRACE},
    {XK_bracketright, KEY_RIGHTBRACE},
    {XK_braceright, KEY_RIGHTBRACE},
    {XK_semicolon, KEY_SEMICOLON},
    {XK_colon, KEY_SEMICOLON},
    {XK_apostrophe, KEY_APOSTROPHE},
    {XK_quotedbl, KEY_APOSTROPHE},
    {XK_grave, KEY_GRAVE},
    {XK_asciitilde, KEY_GRAVE},
    {XK_backslash, KEY_BACKSLASH},
    {XK_bar, KEY_BACKSLASH},
    {XK_comma, KEY_COMMA},
    {XK_less, KEY_COMMA},
    {XK_period, KEY_DOT},
    {XK_greater, KEY_DOT},
    {XK_slash, KEY_SLASH},
    {XK_question, KEY_SLASH},
    {XK_exclam, KEY_1},
    {XK_at, KEY_2},
    {XK_numbersign, KEY_3},
    {XK_dollar, KEY_4},
    {XK_percent, KEY_5},
    {XK_asciicircum, KEY_6},
    {XK_ampersand, KEY_7},
    {XK_asterisk, KEY_8},
    {XK_parenleft, KEY_9},
    {XK_parenright, KEY_0},
    // The keypad, with Num Lock on and off.
    {XK_KP_0, KEY_KP0},
    {XK_KP_1, KEY_KP1},
    {XK_KP_2, KEY_KP2},
    {XK_KP_3, KEY_KP3},
    {XK_KP_4, KEY_KP4},
    {XK_KP_5, KEY_KP5},
    {XK_KP_6, KEY_KP6},
    {XK_KP_7, KEY_KP7},
    {XK_KP_8, KEY_KP8},
    {XK_KP_9, KEY_KP9},
    {XK_KP_Insert, KEY_KP0},
    {XK_KP_End, KEY_KP1},
    {XK_KP_Down, KEY_KP2},
    {XK_KP_Next, KEY_KP3},
    {XK_KP_Left, KEY_KP4},
    {XK_KP_Begin, KEY_KP5},
    {XK_KP_Right, KEY_KP6},
    {XK_KP_Home, KEY_KP7},
    {XK_KP_Up, KEY_KP8},
    {XK_KP_Prior, KEY_KP9},
    {XK_KP_Decimal, KEY_KPDOT},
    {XK_KP_Delete, KEY_KPDOT},
    {XK_KP_Add, KEY_KPPLUS},
    {XK_KP_Subtract, KEY_KPMINUS},
    {XK_KP_Multiply, KEY_KPASTERISK},
    {XK_KP_Divide, KEY_KPSLASH},
    {XK_KP_Enter, KEY_KPENTER},
    {XK_KP_Equal, KEY_KPEQUAL},
};

// The letters and the digits in the order of their keysyms; the key codes follow the keyboard.
constexpr std::array<int, 26> kLetterCodes = {
    KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
    KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
// Starts with KEY_0 because XK_0 is the lowest digit keysym, while the kernel numbers KEY_0 after
// KEY_9; adding an offset to KEY_0 would give wrong keys.
constexpr std::array<int, 10> kDigitCodes = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                             KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
// The kernel's codes for F1 to F24 are not one run (F11 does not follow F10), so they are listed
// as well.
constexpr std::array<int, 24> kFunctionCodes = {
    KEY_F1,  KEY_F2,  KEY_F3,  KEY_F4,  KEY_F5,  KEY_F6,  KEY_F7,  KEY_F8,
    KEY_F9,  KEY_F10, KEY_F11, KEY_F12, KEY_F13, KEY_F14, KEY_F15, KEY_F16,
    KEY_F17, KEY_F18, KEY_F19, KEY_F20, KEY_F21, KEY_F22, KEY_F23, KEY_F24};

}  // namespace

// Shift is not part of the answer: XK_A and XK_a both give KEY_A, so a caller that wants the
// capital must hold a Shift key too. For example, XK_c lies 2 after XK_a and picks
// kLetterCodes[2], KEY_C.
std::optional<int> evdevKeyCode(KeySym key) {
  if (key >= XK_a && key <= XK_z) {
    return kLetterCodes[key - XK_a];
  }
  if (key >= XK_A && key <= XK_Z) {
    return kLetterCodes[key - XK_A];
  }
  if (key >= XK_0 && key <= XK_9) {
    return kDigitCodes[key - XK_0];
  }
  // The array's size sets the end of the run: XK_F24 is index 23, and XK_F25 falls through to the
  // list, which lacks it, and gets nothing.
  if (key >= XK_F1 && key < XK_F1 + kFunctionCodes.size()) {
    return kFunctionCodes[key - XK_F1];
  }
  for (const KeyCode& named : kNamedKeys) {
    if (named.key == key) {
      return named.code;
    }
  }
  return std::nullopt;
}

std::vector<int> evdevKeyCodes() {
  std::vector<int> codes(kLetterCodes.begin(), kLetterCodes.end());
  codes.insert(codes.end(), kDigitCodes.begin(), kDigitCodes.end());
  codes.insert(codes.end(), kFunctionCodes.begin(), kFunctionCodes.end());
  for (const KeyCode& named : kNamedKeys) {
    codes.push_back(named.code);
  }
  // std::unique drops only neighbours that are equal, so the sort must come first. Repeats are
  // expected: KEY_1 comes from the digits and from XK_exclam, KEY_LEFTMETA from Super, Meta and
  // Hyper.
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

}  // namespace spcball::desktop
