// What the desktop part's end-to-end tests run on: a virtual X server (Xvfb) with, where asked,
// an EWMH window manager (openbox) that keeps _NET_ACTIVE_WINDOW, and the keys it has down.
#ifndef TESTS_DESKTOP_X_SESSION_H_
#define TESTS_DESKTOP_X_SESSION_H_

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/tools/process.h"

namespace spcball::desktop::testing {

// The program's full path on the PATH, or nothing.
std::optional<std::string> findProgram(const std::string& name);
// The first of `names` that is not on the PATH, or nothing when all are.
std::optional<std::string> firstMissing(const std::vector<std::string>& names);

class XSession {
 public:
  // Starts the X server (and the window manager); throws std::runtime_error when it cannot.
  explicit XSession(bool windowManager);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }
  // The names (unshifted keysyms) of the keys the X server has down, as XQueryKeymap tells.
  std::set<std::string> keysDown();
  // The X key code of `keysym` in the server's map (0: none).
  int keyCodeOf(unsigned long keysym);
  // Ends the X server, as when the session ends.
  void stop();

 private:
  std::unique_ptr<tools::testing::Process> server_;
  std::unique_ptr<tools::testing::Process> windowManager_;
  int quiet_ = -1;
  Display* connection_ = nullptr;
  std::string display_;
};

}  // namespace spcball::desktop::testing

#endif  // TESTS_DESKTOP_X_SESSION_H_
