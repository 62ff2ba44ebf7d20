// An X client for the tests: one window of WM_CLASS class CLASS (its first argument) that prints
// every key event it gets, one line each: "press NAME" or "release NAME", NAME the key's
// unshifted keysym. It prints "ready WINDOW" once its window is mapped, and runs until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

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
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify) {
      std::printf("ready 0x%lx\n", window);
    } else if (event.type == KeyPress || event.type == KeyRelease) {
      const char* key = XKeysymToString(XLookupKeysym(&event.xkey, 0));
      std::printf("%s %s\n", event.type == KeyPress ? "press" : "release", key ? key : "?");
    }
    std::fflush(stdout);
  }
}
