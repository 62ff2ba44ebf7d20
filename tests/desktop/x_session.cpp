#include "tests/desktop/x_session.h"

#include <X11/XKBlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/time_limit.h"

namespace spcball::desktop::testing {
namespace {

using namespace std::chrono_literals;

// Whether the window manager has said it is there: openbox sets the work area among the last
// things as it starts.
bool hasWindowManager(Display* connection) {
  const Atom workArea = XInternAtom(connection, "_NET_WORKAREA", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const bool found =
      XGetWindowProperty(connection, DefaultRootWindow(connection), workArea, 0, 4, False,
                         AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
      items > 0;
  if (data != nullptr) {
    XFree(data);
  }
  return found;
}

// Whether the window manager maps a window that asks to be mapped, within `wait`. openbox says
// it is there (_NET_SUPPORTING_WM_CHECK, _NET_WORKAREA) before it takes new windows, and a
// window that asks too early stays unmapped for good.
bool windowGetsMapped(Display* connection, std::chrono::milliseconds wait) {
  const Window probe =
      XCreateSimpleWindow(connection, DefaultRootWindow(connection), 0, 0, 10, 10, 0, 0, 0);
  XSelectInput(connection, probe, StructureNotifyMask);
  XMapWindow(connection, probe);
  XFlush(connection);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool mapped = false;
  while (!mapped && std::chrono::steady_clock::now() < deadline) {
    XEvent event;
    if (XCheckTypedWindowEvent(connection, probe, MapNotify, &event)) {
      mapped = true;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  XDestroyWindow(connection, probe);
  XSync(connection, True);
  return mapped;
}

}  // namespace

std::optional<std::string> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> firstMissing(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!findProgram(name)) {
      return name;
    }
  }
  return std::nullopt;
}

XSession::XSession(bool windowManager) {
  // Xvfb picks a free display and writes its number on the descriptor given.
  // What the X server and the window manager say (the keyboard map's warnings, many lines) is
  // of no interest, and would fill a pipe that nobody reads.
  quiet_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  server_ = std::make_unique<tools::testing::Process>(
      std::vector<std::string>{*findProgram("Xvfb"), "-displayfd", "1", "-nolisten", "tcp",
                               "-screen", "0", "1024x768x24"},
      quiet_);
  if (!server_->waitFor([&] { return server_->out().find('\n') != std::string::npos; },
                        spcball::testing::limitFor(2s))) {
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + server_->out().substr(0, server_->out().find('\n'));
  ::setenv("DISPLAY", display_.c_str(), 1);
  connection_ = XOpenDisplay(display_.c_str());
  if (connection_ == nullptr) {
    throw std::runtime_error("cannot open " + display_);
  }
  if (windowManager) {
    windowManager_ = std::make_unique<tools::testing::Process>(
        std::vector<std::string>{*findProgram("openbox"), "--sm-disable"}, quiet_);
    const auto deadline = std::chrono::steady_clock::now() + spcball::testing::limitFor(2s);
    while (!hasWindowManager(connection_) || !windowGetsMapped(connection_, 500ms)) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("openbox did not start");
      }
      std::this_thread::sleep_for(20ms);
    }
  }
}

XSession::~XSession() {
  if (server_) {
    stop();
  }
  ::close(quiet_);
}

std::set<std::string> XSession::keysDown() {
  std::array<char, 32> keymap{};
  XQueryKeymap(connection_, keymap.data());
  std::set<std::string> names;
  for (int code = 8; code < 256; ++code) {
    if ((keymap[code / 8] & (1 << (code % 8))) != 0) {
      const char* name = XKeysymToString(XkbKeycodeToKeysym(connection_, code, 0, 0));
      names.insert(name != nullptr ? name : std::to_string(code));
    }
  }
  return names;
}

int XSession::keyCodeOf(unsigned long keysym) {
  return XKeysymToKeycode(connection_, keysym);
}

void XSession::stop() {
  if (connection_ != nullptr) {
    XCloseDisplay(connection_);
    connection_ = nullptr;
  }
  // Ended as a session ends them, so that the X server removes its socket and lock for the
  // next one to take the display.
  if (windowManager_) {
    windowManager_->signal(SIGTERM);
    windowManager_->wait(spcball::testing::limitFor(2s));
    windowManager_.reset();
  }
  server_->signal(SIGTERM);
  server_->wait(spcball::testing::limitFor(2s));
  server_.reset();
}

}  // namespace spcball::desktop::testing
