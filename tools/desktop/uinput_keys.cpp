/*
 * Makes a virtual keyboard with libevdev and writes key events to it. open() does all that can
 * fail and reports it in `why`, so a UinputKeys that exists has a working keyboard. press() and
 * release() translate keysyms to codes and let held_ decide whether an event goes out, because
 * several keysyms can share one key.
 */
#include "tools/desktop/uinput_keys.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/desktop/evdev_keys.h"

namespace spcball::desktop {

std::unique_ptr<UinputKeys> UinputKeys::open(const std::string& devicePath, Tell tell,
                                             std::string& why) {
  const int fd = ::open(devicePath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // Kept at once, since building the message may change errno.
    const int error = errno;
    why = devicePath + ": " + std::strerror(error);
    if (error == ENOENT) {
      why += " (the kernel has no uinput: `sudo modprobe uinput`)";
    } else if (error == EACCES || error == EPERM) {
      why +=
          " (install the udev rule that opens it to the seat's user, "
          "70-spcball-uinput.rules, then log out and in again)";
    }
    return nullptr;
  }
  libevdev* device = libevdev_new();
  libevdev_set_name(device, kUinputKeyboardName);
  libevdev_enable_event_type(device, EV_KEY);
  // The kernel drops events for codes that were not enabled before the keyboard was made, so each
  // code evdevKeyCode() can answer is enabled here.
  for (const int code : evdevKeyCodes()) {
    libevdev_enable_event_code(device, EV_KEY, static_cast<unsigned>(code), nullptr);
  }
  libevdev_uinput* keyboard = nullptr;
  const int made = libevdev_uinput_create_from_device(device, fd, &keyboard);
  if (made != 0) {
    // libevdev returns a negative errno value, hence the sign.
    why = devicePath + ": cannot make a keyboard (" + std::strerror(-made) + ")";
    libevdev_free(device);
    ::close(fd);
    return nullptr;
  }
  // The keyboard keeps the descriptor it was made with.
  return std::unique_ptr<UinputKeys>(new UinputKeys(device, keyboard, std::move(tell)));
}

UinputKeys::UinputKeys(libevdev* device, libevdev_uinput* keyboard, Tell tell)
    : device_(device), keyboard_(keyboard), tell_(std::move(tell)) {}

UinputKeys::~UinputKeys() {
  // Fetched before the keyboard is destroyed. libevdev does not close a descriptor it was given,
  // so that is done here, after the destroy that still uses it.
  const int fd = libevdev_uinput_get_fd(keyboard_);
  libevdev_uinput_destroy(keyboard_);
  ::close(fd);
  libevdev_free(device_);
}

std::string UinputKeys::eventDevice() const {
  const char* node = libevdev_uinput_get_devnode(keyboard_);
  return node != nullptr ? node : "";
}

void UinputKeys::send(int code, int value) {
  libevdev_uinput_write_event(keyboard_, EV_KEY, static_cast<unsigned>(code), value);
  // The report ends the event's frame; readers act on the key only once it arrives.
  libevdev_uinput_write_event(keyboard_, EV_SYN, SYN_REPORT, 0);
}

bool UinputKeys::press(KeySym key) {
  const auto code = evdevKeyCode(key);
  if (!code) {
    // insert() tells whether the keysym is new, so each unknown one is told once.
    if (unknownTold_.insert(key).second) {
      const char* name = XKeysymToString(key);
      tell_(std::string("a uinput keyboard has no key for ") + (name != nullptr ? name : "?") +
            ", so chords with it are sent without it");
    }
    return false;
  }
  if (held_.press(key, *code)) {
    send(*code, 1);
  }
  // True also when no event was sent: the key counts as pressed, and a release is due.
  return true;
}

void UinputKeys::release(KeySym key) {
  if (const auto code = held_.release(key)) {
    send(*code, 0);
  }
}

}  // namespace spcball::desktop
