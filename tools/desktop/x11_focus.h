// The application in focus on an X display, as the window manager tells it: the window that the
// root's _NET_ACTIVE_WINDOW names, the program of its _NET_WM_PID (when it runs on this
// machine) and its WM_CLASS class. Window managers that keep the property (EWMH) change it on
// every change of focus and say so with a PropertyNotify on the root.
#ifndef TOOLS_DESKTOP_X11_FOCUS_H_
#define TOOLS_DESKTOP_X11_FOCUS_H_

#include <X11/Xlib.h>

#include <string>

namespace spcball::desktop {

class X11Focus {
 public:
  // Watches the root window of `display`'s default screen. Property errors on windows that are
  // gone by the time they are read must not end the program: the caller's X error handler
  // ignores them.
  explicit X11Focus(Display* display);

  // Whether `event` may have moved the focus.
  bool concerns(const XEvent& event) const;
  // The focus as the server takes it (tools/desktop/focus_names.h); the empty string when no
  // window is active or the window manager does not say which one is.
  std::string read();
  // Whether, at the last read(), the window manager kept the active window on the root, as an
  // EWMH window manager does (even while no window is active).
  bool known() const { return known_; }

 private:
  Display* display_;
  Window root_;
  Atom activeWindow_;
  Atom windowPid_;
  Atom supported_;
  Window watched_ = None;
  bool known_ = false;
};

}  // namespace spcball::desktop

#endif  // TOOLS_DESKTOP_X11_FOCUS_H_
