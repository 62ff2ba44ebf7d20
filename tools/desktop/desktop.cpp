/*
 * Tells the event server which application has the focus and plays the chords it sends back as key
 * presses. runDesktop takes the user's lock, opens the X display if there is one, picks a key
 * output and hands over to DesktopLoop, which waits on the stop signals, the display and the
 * server's socket together. A server that goes away is waited for with growing pauses, while a
 * stop signal, a lost display or a refusal by the server ends the loop. Chords still held are
 * released when the server goes and when the loop ends.
 */
#include "tools/desktop/desktop.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridges/spnav/socket_path.h"
#include "host/services.h"
#include "host/signal_pipe.h"
#include "tools/desktop/chord_keys.h"
#include "tools/desktop/desktop_client.h"
#include "tools/desktop/held_key_file.h"
#include "tools/desktop/uinput_keys.h"
#include "tools/desktop/x11_focus.h"
#include "tools/desktop/xtest_keys.h"

namespace spcball::tools {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kCommand = "spcball desktop";
// The first wait for a server that went, doubled on each try up to the longest: a restarted
// server is back within a second or two, one that was stopped may take a while.
constexpr auto kFirstRetry = 250ms;
constexpr auto kLongestRetry = 5s;
constexpr const char* kServeButtons = "the buttons of [serve.buttons] apply in every application";

void tell(const std::string& text) {
  host::writeStandardError(std::string(kCommand) + ": " + text + "\n");
}

// A variable that is set but empty counts as missing, so an empty DISPLAY or XDG_RUNTIME_DIR takes
// the same path as none.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

std::vector<std::string> socketCandidates(const DesktopCommand& command) {
  return spnav::clientSocketCandidates(
      spnav::SocketPathSources::fromEnvironment(command.socketPath));
}

// The user's runtime folder, and a file name there that is the user's own where there is none.
std::string runtimeFile(const std::string& name) {
  if (const auto runtime = environment("XDG_RUNTIME_DIR")) {
    return *runtime + "/" + name;
  }
  return "/tmp/" + name + "-" + std::to_string(::getuid());
}

// The one desktop part of a user at a time: a lock on a file of the runtime folder that the
// kernel lets go whenever the process ends.
class SessionLock {
 public:
  // Leaves one of three states for runDesktop to tell apart: fd_ open when the lock is taken, why_
  // filled when the file does not open, and why_ empty with no descriptor when flock fails.
  explicit SessionLock(const std::string& path) {
    // The file is opened without O_TRUNC because the lock is not yet held: truncating here would
    // wipe the process number of a running holder. O_CLOEXEC matters since a flock lives as long
    // as any copy of its descriptor, even one inherited by another program.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      why_ = path + ": " + std::strerror(errno);
      return;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      char text[32] = {};
      // One byte less than the buffer is read, so the zeroed last byte ends the string for atoi. A
      // file with no number gives 0, which the message takes as an unknown holder.
      const ssize_t got = ::pread(fd_, text, sizeof text - 1, 0);
      holder_ = got > 0 ? std::atoi(text) : 0;
      ::close(fd_);
      fd_ = -1;
      return;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, now that the lock is held, so that a short number does not leave the tail of
    // a longer earlier one behind it.
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      why_ = path + ": " + std::strerror(errno);
    }
  }
  ~SessionLock() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // A copy would close the same descriptor a second time.
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  bool taken() const { return fd_ >= 0; }
  // The process that holds it, when another does and says which.
  int holder() const { return holder_; }
  const std::string& why() const { return why_; }

 private:
  int fd_ = -1;
  int holder_ = 0;
  std::string why_;
};

// Xlib's handlers are C callbacks without a context.
std::atomic<bool> gDisplayLost{false};

// Xlib's default handler ends the process on any protocol error, so this one has to be installed
// even though it does nothing.
int ignoreXError(Display*, XErrorEvent*) {
  // A window read for the focus may be gone already: its properties are then simply missing.
  return 0;
}

// Xlib's default handler here exits as well. When this one returns, Xlib goes on to the display's
// exit handler, which is keepRunningAfterIOError.
int noteIOError(Display*) {
  return 0;
}

// Returning instead of exiting lets the Xlib call that failed come back to its caller, so the loop
// must look at gDisplayLost after calls that may have met the loss.
void keepRunningAfterIOError(Display*, void*) {
  gDisplayLost = true;
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// The way keys go, and what was said of it.
struct KeyWayChosen {
  std::unique_ptr<desktop::KeyOutput> output;
  // Points into the object `output` owns and is null for uinput; it must not be used once `output`
  // is gone.
  desktop::XTestKeys* xtest = nullptr;
  std::string said;
};

// Tries the permitted ways in order and returns the first that works. When none does, the result
// has a null `output` and `why` holds the reasons; `why` is left alone on success.
KeyWayChosen chooseKeyWay(const DesktopCommand& command, Display* display,
                          const std::string& displayName, std::string& why) {
  const bool wayland = environment("WAYLAND_DISPLAY").has_value();
  std::string xtestWhy;
  std::string uinputWhy;
  const auto tryXTest = [&]() -> std::optional<KeyWayChosen> {
    if (display == nullptr) {
      xtestWhy = environment("DISPLAY") ? "the X display " + displayName + " does not open"
                                        : "no X display (DISPLAY is not set)";
      return std::nullopt;
    }
    if (!desktop::XTestKeys::available(display, xtestWhy)) {
      return std::nullopt;
    }
    auto keys = std::make_unique<desktop::XTestKeys>(
        display, desktop::HeldKeyFile(runtimeFile(desktop::heldKeyFileName(displayName))), tell);
    KeyWayChosen chosen;
    // Taken before the move below, which leaves `keys` null.
    chosen.xtest = keys.get();
    chosen.output = std::move(keys);
    chosen.said = "keys go to the X display " + displayName + " through XTEST";
    if (wayland) {
      chosen.said +=
          ": under Wayland only X11 applications (XWayland) get them; for the others, open "
          "/dev/uinput to your user (`spcball desktop --help`)";
    }
    return chosen;
  };
  const auto tryUinput = [&]() -> std::optional<KeyWayChosen> {
    auto keys = desktop::UinputKeys::open(desktop::kUinputPath, tell, uinputWhy);
    if (!keys) {
      return std::nullopt;
    }
    KeyWayChosen chosen;
    chosen.said =
        std::string("keys go through the uinput keyboard \"") + desktop::kUinputKeyboardName + "\"";
    if (const std::string node = keys->eventDevice(); !node.empty()) {
      chosen.said += " (" + node + ")";
    }
    chosen.output = std::move(keys);
    return chosen;
  };
  std::vector<std::function<std::optional<KeyWayChosen>()>> order;
  switch (command.keys) {
    case KeyWay::kXTest:
      order = {tryXTest};
      break;
    case KeyWay::kUinput:
      order = {tryUinput};
      break;
    case KeyWay::kAutomatic:
      // Under Wayland XTEST reaches only X11 applications, so uinput goes first there and XTEST is
      // the fallback; elsewhere the order is the reverse.
      order = wayland ? decltype(order){tryUinput, tryXTest} : decltype(order){tryXTest, tryUinput};
      break;
  }
  for (const auto& attempt : order) {
    if (auto chosen = attempt()) {
      return std::move(*chosen);
    }
  }
  // Only ways that were tried are listed: with XTEST demanded, uinputWhy was never filled and is
  // left out.
  std::vector<std::string> reasons;
  if (command.keys != KeyWay::kUinput) {
    reasons.push_back("XTEST: " + xtestWhy);
  }
  if (command.keys != KeyWay::kXTest) {
    reasons.push_back("uinput: " + uinputWhy);
  }
  why = "cannot send keys: ";
  for (const std::string& reason : reasons) {
    why += (&reason == &reasons.front() ? "" : "; ") + reason;
  }
  why += command.keys == KeyWay::kXTest
             ? "; run it in an X11 session"
             : "; run it in a graphical session, or install the udev rule for /dev/uinput";
  return {};
}

// The focus as the X display tells it, and the one notice of its being unknown.
class FocusWatch {
 public:
  explicit FocusWatch(Display* display) {
    if (display != nullptr) {
      focus_.emplace(display);
    }
  }

  // The focus now; says once when it cannot be known.
  std::string read() {
    if (!focus_) {
      noteUnknown(
          "the application in focus cannot be known without an X display (under Wayland, "
          "only through XWayland): " +
          std::string(kServeButtons));
      return {};
    }
    std::string text = focus_->read();
    if (!focus_->known()) {
      noteUnknown(
          "the application in focus cannot be known: the window manager does not tell the "
          "active window (_NET_ACTIVE_WINDOW), so " +
          std::string(kServeButtons));
    }
    return text;
  }
  bool concerns(const XEvent& event) const { return focus_ && focus_->concerns(event); }

 private:
  void noteUnknown(const std::string& text) {
    if (!unknownTold_) {
      unknownTold_ = true;
      tell(text);
    }
  }

  std::optional<desktop::X11Focus> focus_;
  // Shared by both notices, so at most one of them is told in a run, however often the focus is
  // read.
  bool unknownTold_ = false;
};

// How the loop ended.
enum class Ended { kStopped, kDisplayLost, kRefused };

class DesktopLoop {
 public:
  // `output` must outlive the loop, because chords_ keeps a reference to it and releases through
  // it when destroyed.
  DesktopLoop(const DesktopCommand& command, Display* display, desktop::KeyOutput& output)
      : candidates_(socketCandidates(command)),
        display_(display),
        chords_(output),
        focusWatch_(display),
        stops_({SIGINT, SIGTERM, SIGHUP}, "the stop signals", "the stop signals are taken") {}

  Ended run() {
    // Read before the first connect, which sends focus_ to the server as soon as it is attached.
    focus_ = focusWatch_.read();
    for (;;) {
      if (!client_ && Clock::now() >= nextTry_) {
        if (const auto refused = connect()) {
          return *refused;
        }
      }
      // The list is rebuilt on each pass because the client comes and goes. The returned events
      // are not looked at: after a wake each source present is asked in turn, so the client is
      // also read when something else woke the loop.
      std::vector<pollfd> watched{{stops_.descriptor(), POLLIN, 0}};
      if (display_ != nullptr) {
        watched.push_back({ConnectionNumber(display_), POLLIN, 0});
      }
      if (client_) {
        watched.push_back({client_->descriptor(), POLLIN, 0});
      }
      // With a client there is nothing to time, and -1 waits without limit. Without one the wait
      // lasts until nextTry_, held at 0 or more because poll takes a negative timeout as endless.
      // With 0.6 ms left the cast gives 0, and the loop simply comes round until the time is
      // reached.
      int timeout = -1;
      if (!client_) {
        timeout = static_cast<int>(std::max<long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(nextTry_ - Clock::now())
                   .count()));
      }
      // X events already read into Xlib's queue make no descriptor readable.
      if (display_ != nullptr && XPending(display_) > 0) {
        timeout = 0;
      }
      if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) {
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      }
      // Checked before the other sources, so that no further chord is pressed once a stop has been
      // asked for.
      if (stops_.firstReceived() != 0) {
        chords_.releaseAll();
        return Ended::kStopped;
      }
      if (display_ != nullptr) {
        takeDisplayEvents();
        if (gDisplayLost) {
          // Needed even without the display: keys held on a uinput keyboard do not depend on it
          // and would stay down.
          chords_.releaseAll();
          return Ended::kDisplayLost;
        }
      }
      if (client_) {
        takeChords();
      }
    }
  }

 private:
  // Tries each socket; what ends the loop when the server refuses.
  std::optional<Ended> connect() {
    std::string failures;
    for (const std::string& path : candidates_) {
      std::unique_ptr<desktop::DesktopClient> client;
      try {
        // Failing to build the client moves on to the next candidate; the reasons gather in
        // `failures` for one notice about all the sockets.
        client = std::make_unique<desktop::DesktopClient>(path);
      } catch (const std::runtime_error& failure) {
        failures += (failures.empty() ? "" : ", nor on ") + path + " (" + failure.what() + ")";
        continue;
      }
      // A server that answers but refuses ends the loop at once, without trying later sockets. A
      // connection lost during the attach only leaves the switch, so the next path is tried.
      switch (client->attach()) {
        case desktop::DesktopClient::Attach::kAttached:
          client_ = std::move(client);
          tell("attached to the server on " + path);
          retry_ = kFirstRetry;
          waitingTold_ = false;
          // A new connection has to be told the present focus, since takeDisplayEvents sends only
          // changes.
          client_->sendFocus(focus_);
          return std::nullopt;
        case desktop::DesktopClient::Attach::kNotPermitted:
          tell("the server on " + path +
               " does not let this user take the buttons' keys: run spcball desktop as the "
               "user at the seat, or as the server's own user");
          return Ended::kRefused;
        case desktop::DesktopClient::Attach::kNotUnderstood:
          tell("the server on " + path +
               " takes no desktop part: it is no `spcball serve`, or an older one");
          return Ended::kRefused;
        case desktop::DesktopClient::Attach::kConnectionLost:
          failures += (failures.empty() ? "" : ", nor on ") + path + " (it closed the connection)";
          break;
      }
    }
    // One notice covers a whole wait, however many tries it takes; attaching clears the flag for
    // the next one.
    if (!waitingTold_) {
      waitingTold_ = true;
      tell("no server answers on " + failures +
           "; waiting for it (start the service, `systemctl --user start spcball.socket` or "
           "`sudo systemctl start spcball`, or run `spcball serve`)");
    }
    nextTry_ = Clock::now() + retry_;
    // Doubles after the time is set, so failed tries are followed by waits of 250, 500, 1000, 2000
    // and 4000 ms, then 5000 ms each, as 8000 is cut to the longest.
    retry_ = std::min<std::chrono::milliseconds>(2 * retry_, kLongestRetry);
    return std::nullopt;
  }

  void takeDisplayEvents() {
    bool moved = false;
    // Empties Xlib's queue so that a burst of events costs a single focus read afterwards. The
    // flag is tested first on every turn because the display may be lost in the middle of the
    // burst.
    while (!gDisplayLost && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      moved = moved || focusWatch_.concerns(event);
    }
    if (moved && !gDisplayLost) {
      const std::string focus = focusWatch_.read();
      // Compared because an event can concern the focus without changing its text; the server
      // hears of real changes only.
      if (focus != focus_) {
        focus_ = focus;
        if (client_) {
          client_->sendFocus(focus_);
        }
      }
    }
  }

  void takeChords() {
    std::vector<desktop::Chord> chords;
    const bool open = client_->receive(chords);
    // Chords that arrived together with the end of the connection are still played in order, and
    // the release below then lifts what they left down.
    for (const desktop::Chord& chord : chords) {
      if (chord.press) {
        chords_.press(chord.button, chord.keys);
      } else {
        chords_.release(chord.button);
      }
    }
    if (!open) {
      // Asked before releaseAll, after which the answer would always be false.
      const bool held = chords_.holding();
      chords_.releaseAll();
      client_.reset();
      tell(std::string("the server went away") + (held ? "; the keys it held are released" : "") +
           "; waiting for it to come back");
      // The message above already announced the wait, so connect stays quiet while its tries fail.
      // The first of them comes 250 ms from now.
      waitingTold_ = true;
      retry_ = kFirstRetry;
      nextTry_ = Clock::now() + retry_;
    }
  }

  std::vector<std::string> candidates_;
  Display* display_;
  desktop::ChordKeys chords_;
  FocusWatch focusWatch_;
  host::SignalPipe stops_;
  std::unique_ptr<desktop::DesktopClient> client_;
  std::string focus_;
  Clock::time_point nextTry_ = Clock::now();
  std::chrono::milliseconds retry_ = kFirstRetry;
  bool waitingTold_ = false;
};

}  // namespace

int runDesktop(const DesktopCommand& command) {
  // A key sent to a display that has gone must not end the process before it releases the rest.
  std::signal(SIGPIPE, SIG_IGN);
  SessionLock lock(runtimeFile("spcball-desktop.lock"));
  if (!lock.taken()) {
    // An empty why() here means the lock is held elsewhere, which is no failure when the command
    // was asked to start only if none runs.
    if (!lock.why().empty()) {
      tell("cannot take " + lock.why());
      return kExitDeviceFailed;
    }
    if (command.ifNotRunning) {
      return kExitSuccess;
    }
    tell("it already runs in this session" +
         (lock.holder() > 0 ? " (process " + std::to_string(lock.holder()) + ")" : std::string()) +
         "; one is enough");
    return kExitDeviceFailed;
  }

  XSetErrorHandler(ignoreXError);
  XSetIOErrorHandler(noteIOError);
  const std::string displayName = environment("DISPLAY").value_or("");
  // XOpenDisplay reads DISPLAY itself when given null; the test on the name keeps it from being
  // called when there is none.
  DisplayHandle display(displayName.empty() ? nullptr : XOpenDisplay(nullptr));
  if (display) {
    // This handler belongs to one display, unlike the two above, so it can be set only after the
    // display is open.
    XSetIOErrorExitHandler(display.get(), keepRunningAfterIOError, nullptr);
  }
  std::string why;
  // Declared after `display`, so the output is destroyed before the connection it may use is
  // closed.
  KeyWayChosen way = chooseKeyWay(command, display.get(), displayName, why);
  if (!way.output) {
    tell(why);
    return kExitDeviceFailed;
  }
  tell(way.said);
  if (way.xtest != nullptr) {
    // Done under the lock and before the loop presses anything, so keys of this run are not among
    // those released.
    const std::vector<std::string> released = way.xtest->releaseLeftOver();
    if (!released.empty()) {
      std::string names;
      for (const std::string& name : released) {
        names += (names.empty() ? "" : ", ") + name;
      }
      tell("released the keys an earlier run left down: " + names);
    }
  }

  Ended ended = Ended::kStopped;
  {
    // The inner block destroys the loop, and with it any chord still held, while the output and
    // the display are still there to take the releases.
    DesktopLoop loop(command, display.get(), *way.output);
    ended = loop.run();
  }
  switch (ended) {
    case Ended::kStopped:
      return kExitSuccess;
    case Ended::kDisplayLost:
      tell("the X display " + displayName + " went away: the session ended");
      return kExitSuccess;
    case Ended::kRefused:
      return kExitDeviceFailed;
  }
  return kExitSuccess;
}

}  // namespace spcball::tools
