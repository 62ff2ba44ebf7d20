// An X client for the tests: one window of WM_CLASS class CLASS (its first argument) that prints
// every key event it gets but the X server's repeats of a key held down, one line each: "press NAME
// TIME" or "release NAME TIME", NAME the key's unshifted keysym and TIME the X server's time of the
// event in milliseconds. It prints "ready WINDOW" once its window is mapped, and runs until killed.
// With --keys-down instead, it prints the names of the keys the X server has down and exits.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CLASS\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
    return 1;
  }
  if (std::string(argv[1]) == "--keys-down") {
    std::array<char, 32> keymap{};
    XQueryKeymap(display, keymap.data());
    for (int code = 8; code < 256; ++code) {
      if ((keymap[code / 8] & (1 << (code % 8))) != 0) {
        const char* key = XKeysymToString(XkbKeycodeToKeysym(display, code, 0, 0));
        std::printf("%s\n", key ? key : "?");
      }
    }
    XCloseDisplay(display);
    return 0;
  }
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
  XSetWMProperties(display, window, nullptr, nullptr, argv, argc, nullptr, nullptr, nullptr);
  std::string name = argv[1];
  XClassHint hint{name.data(), argv[1]};
  XSetClassHint(display, window, &hint);
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(display, window);
  // A key held down repeats as more presses, without releases in between, which are left out.
  XkbSetDetectableAutoRepeat(display, True, nullptr);
  std::array<bool, 256> down{};
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify) {
      std::printf("ready 0x%lx\n", window);
    } else if (event.type == KeyPress && down[event.xkey.keycode]) {
      continue;
    } else if (event.type == KeyPress || event.type == KeyRelease) {
      down[event.xkey.keycode] = event.type == KeyPress;
      const char* key = XKeysymToString(XLookupKeysym(&event.xkey, 0));
      std::printf("%s %s %lu\n", event.type == KeyPress ? "press" : "release", key ? key : "?",
                  event.xkey.time);
    }
    std::fflush(stdout);
  }
}
