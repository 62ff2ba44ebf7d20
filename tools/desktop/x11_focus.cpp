/*
 * Reads the active window from the root's properties and turns it into the focus text. The owner
 * of the display passes its events to concerns() and calls read() after those that count. read()
 * also moves the watch to the window it finds, so concerns() depends on the last read(). Both
 * reading helpers free what Xlib allocates.
 */
#include "tools/desktop/x11_focus.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include "tools/desktop/focus_names.h"

namespace spcball::desktop {
namespace {

// The first 32-bit item of `window`'s `property` of `type`.
std::optional<unsigned long> cardinalProperty(Display* display, Window window, Atom property,
                                              Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &items,
                         &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<unsigned long> value;
  // A missing property also returns Success, with another type and no items, so these are tested
  // before the data is read.
  if (data != nullptr && actualType == type && format == 32 && items == 1) {
    // Xlib hands 32-bit items over as longs.
    value = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) {
    XFree(data);
  }
  return value;
}

// Whether the window manager says it keeps `atom` on the root (in _NET_SUPPORTED).
bool supports(Display* display, Window root, Atom supported, Atom atom) {
  Atom actualType = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units: at most 1024 atoms are looked at.
  if (XGetWindowProperty(display, root, supported, 0, 1024, False, XA_ATOM, &actualType, &format,
                         &items, &after, &data) != Success) {
    return false;
  }
  bool found = false;
  if (data != nullptr && actualType == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    found = std::find(atoms, atoms + items, atom) != atoms + items;
  }
  if (data != nullptr) {
    XFree(data);
  }
  return found;
}

// A process number means something only on its own machine; one from a remote client could name an
// unrelated process here. A window that does not name its machine, or a host name that cannot be
// read, counts as local.
bool runsHere(Display* display, Window window) {
  XTextProperty machine{};
  if (XGetWMClientMachine(display, window, &machine) == 0 || machine.value == nullptr) {
    return true;
  }
  const std::string name(reinterpret_cast<const char*>(machine.value), machine.nitems);
  XFree(machine.value);
  // Zero-filled and passed one byte short, so the name ends in a zero even when it is cut.
  std::array<char, 256> host{};
  return ::gethostname(host.data(), host.size() - 1) != 0 || name == host.data();
}

}  // namespace

X11Focus::X11Focus(Display* display)
    : display_(display),
      root_(DefaultRootWindow(display)),
      activeWindow_(XInternAtom(display, "_NET_ACTIVE_WINDOW", False)),
      windowPid_(XInternAtom(display, "_NET_WM_PID", False)),
      supported_(XInternAtom(display, "_NET_SUPPORTED", False)) {
  // Without this mask the server sends no PropertyNotify for the root, and focus changes would go
  // unseen.
  XSelectInput(display_, root_, PropertyChangeMask);
}

// Earlier windows keep their event mask, so the end of one may still be reported; comparing with
// watched_ filters it out. _NET_SUPPORTED counts because it changes when a window manager starts.
bool X11Focus::concerns(const XEvent& event) const {
  if (event.type == DestroyNotify) {
    return event.xdestroywindow.window == watched_;
  }
  return event.type == PropertyNotify && event.xproperty.window == root_ &&
         (event.xproperty.atom == activeWindow_ || event.xproperty.atom == supported_);
}

std::string X11Focus::read() {
  const auto active = cardinalProperty(display_, root_, activeWindow_, XA_WINDOW);
  // The property may be absent while no window is active, so the list of supported atoms is asked
  // only then.
  known_ = active.has_value() || supports(display_, root_, supported_, activeWindow_);
  if (!active || *active == None) {
    watched_ = None;
    return {};
  }
  const auto window = static_cast<Window>(*active);
  // Window managers may leave the property naming a window that is gone (openbox does when the
  // active window closes and none takes its place): its end is watched for.
  if (window != watched_) {
    watched_ = window;
    // Asked for before the window's other properties are read, so that its end during those reads
    // is still reported.
    XSelectInput(display_, window, StructureNotifyMask);
  }
  std::string program;
  if (const auto pid = cardinalProperty(display_, window, windowPid_, XA_CARDINAL);
      pid && *pid > 0 && runsHere(display_, window)) {
    program = processProgram(static_cast<pid_t>(*pid));
  }
  std::string windowClass;
  XClassHint hint{};
  // Xlib allocates both strings, and each is freed though only the class is used.
  if (XGetClassHint(display_, window, &hint) != 0) {
    if (hint.res_class != nullptr) {
      windowClass = hint.res_class;
      XFree(hint.res_class);
    }
    if (hint.res_name != nullptr) {
      XFree(hint.res_name);
    }
  }
  return focusText(program, windowClass);
}

}  // namespace spcball::desktop
