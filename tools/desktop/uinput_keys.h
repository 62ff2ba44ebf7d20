// Keys sent through a keyboard of the kernel's own, made with uinput: every program of the
// session gets them as from a real keyboard, under Wayland as under X11. When the process ends,
// however it ends, the kernel removes the keyboard and releases its keys.
#ifndef TOOLS_DESKTOP_UINPUT_KEYS_H_
#define TOOLS_DESKTOP_UINPUT_KEYS_H_

#include <memory>
#include <set>
#include <string>

#include "tools/desktop/chord_keys.h"

struct libevdev;
struct libevdev_uinput;

namespace spcball::desktop {

inline constexpr const char* kUinputPath = "/dev/uinput";
inline constexpr const char* kUinputKeyboardName = "spcball keys";

class UinputKeys : public KeyOutput {
 public:
  // The keyboard made on `devicePath`, or nothing, with why not and what to do in `why`.
  static std::unique_ptr<UinputKeys> open(const std::string& devicePath, Tell tell,
                                          std::string& why);
  ~UinputKeys() override;
  UinputKeys(const UinputKeys&) = delete;
  UinputKeys& operator=(const UinputKeys&) = delete;

  bool press(KeySym key) override;
  void release(KeySym key) override;
  // The keyboard's event device (/dev/input/eventN), where the kernel tells it.
  std::string eventDevice() const;

 private:
  UinputKeys(libevdev* device, libevdev_uinput* keyboard, Tell tell);
  void send(int code, int value);

  libevdev* device_;
  libevdev_uinput* keyboard_;
  Tell tell_;
  HeldCodes held_;
  std::set<KeySym> unknownTold_;
};

}  // namespace spcball::desktop

#endif  // TOOLS_DESKTOP_UINPUT_KEYS_H_
