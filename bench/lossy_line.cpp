// What a libspnav application receives from `spcball serve` over a line that loses bytes:
// `spcball simulate --drop P` plays a script that presses and releases only button 1 between
// two motion packets, `serve` serves that device, and a client through Debian's libspnav counts
// every record that the script cannot make, for a chosen time after the device is up.
//
//   lossy_line [--command PATH] [--drop P] [--seconds S] [--seed N]
#include <poll.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "bench/child_process.h"
#include "bench/machine.h"
#include "host/temporary_path.h"

// Last: through Xlib it defines macros (None, Bool) that would break the headers above.
#include <spnav.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Mask 0x001 sets bit 0, which take() expects back from libspnav as button number 0. The motion
// line is matched exactly by kScriptedMotion, so the two must change together.
constexpr const char* kScript = R"(buttons 0x001
pause 10
motion 100 -200 300 -400 500 -600
pause 10
buttons 0
pause 10
motion 0 0 0 0 0 0
pause 10
)";

// The device's values as they are, in the applications' frame (z and c turned round).
constexpr const char* kConfiguration = "[serve]\nfull_scale = \"raw\"\n";
using Motion = std::array<int, 6>;
// The script's lines as the client should see them: the third and sixth values change sign, so 300
// arrives as -300 and -600 as 600. Raw scaling leaves the magnitudes alone, which is what makes an
// exact comparison possible.
constexpr Motion kScriptedMotion[] = {{100, -200, -300, -400, 500, 600}, {0, 0, 0, 0, 0, 0}};

// Tests the condition before the clock, so it runs at least once and a condition that already
// holds costs no sleep. A wait can overrun the limit by one sleep and one test.
bool waitFor(const auto& condition, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// Gives an empty string for a file that does not exist yet, so the log can be polled before its
// process has written it.
std::string contentsOf(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

struct Counts {
  long motion = 0;
  long wrongMotion = 0;
  long buttonEvents = 0;
  std::map<int, long> otherButtons;  // by libspnav's number, presses and releases
  long otherButtonEvents() const {
    long all = 0;
    for (const auto& [button, events] : otherButtons) {
      all += events;
    }
    return all;
  }
};

// A motion counts as wrong unless all six values match one scripted motion together; a single
// altered axis is enough. Event types other than motion and button are ignored.
void take(const spnav_event& event, Counts& counts) {
  if (event.type == SPNAV_EVENT_MOTION) {
    ++counts.motion;
    const Motion motion{event.motion.x,  event.motion.y,  event.motion.z,
                        event.motion.rx, event.motion.ry, event.motion.rz};
    bool scripted = false;
    for (const Motion& expected : kScriptedMotion) {
      scripted = scripted || motion == expected;
    }
    counts.wrongMotion += scripted ? 0 : 1;
  } else if (event.type == SPNAV_EVENT_BUTTON) {
    ++counts.buttonEvents;
    if (event.button.bnum != 0) {
      ++counts.otherButtons[event.button.bnum];
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = SPCBALL_COMMAND_PATH;
  // Kept as text, like the seed, so that the child gets exactly what was typed.
  std::string drop = "0.10";
  int duration = 60;
  std::string seed = "1";
  CLI::App app{"Wrong events at a libspnav client of spcball serve on a line that loses bytes"};
  app.add_option("--command", command, "the spcball command to run");
  app.add_option("--drop", drop, "the share of packet bytes the line loses");
  app.add_option("--seconds", duration, "how long to count after the device is up");
  app.add_option("--seed", seed, "the seed of the simulated line's losses");
  // Returns from main on a bad option or a help request, before there is a folder to remove.
  CLI11_PARSE(app, argc, argv);

  std::string pattern = spcball::host::temporaryPattern("spcball-lossy-line");
  // mkdtemp replaces the end of the pattern in place, so afterwards the string holds the folder's
  // real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder = pattern;
  const std::string script = folder / "script.txt";
  const std::string configuration = folder / "config.toml";
  // The temporary stream closes at the end of the statement, so the text is on file before a child
  // opens it.
  std::ofstream(script) << kScript;
  std::ofstream(configuration) << kConfiguration;
  const std::string device = folder / "device";
  const std::string socket = folder / "spnav.sock";
  const std::string serveLog = folder / "serve.log";

  int status = 1;
  {
    // The enclosing block destroys both child objects, serve first, before the folder with their
    // device, socket and logs is removed.
    spcball::bench::ChildProcess simulate(
        {command, "simulate", "--drop", drop, "--seed", seed, "--script", script, "--link", device},
        -1, folder / "simulate.log");
    // exists() follows the link, so this waits for the device behind it as well as for the link.
    const bool linked = waitFor([&] { return std::filesystem::exists(device); }, seconds(10));
    spcball::bench::ChildProcess serve(
        {command, "serve", "--device", device, "--socket", socket, "--config", configuration}, -1,
        serveLog);
    // Without a link this is false at once, sparing the 30 seconds. The text must match the log
    // line that serve writes, newline included.
    const bool up = linked && waitFor(
                                  [&] {
                                    return contentsOf(serveLog).find(
                                               "spcball serve: device up\n") != std::string::npos;
                                  },
                                  seconds(30));
    ::setenv("SPNAV_SOCKET", socket.c_str(), 1);
    // SPNAV_SOCKET has to be set before this call, as it leads the client to this run's own
    // socket.
    if (!up || spnav_open() != 0) {
      std::fprintf(stderr, "lossy_line: the device did not come up:\n%s",
                   contentsOf(serveLog).c_str());
    } else {
      Counts counts;
      const auto end = Clock::now() + seconds(duration);
      while (Clock::now() < end) {
        pollfd descriptor{spnav_fd(), POLLIN, 0};
        // The 100 ms limit lets the loop notice its end on a silent line. An interrupted poll is
        // simply tried again.
        if (::poll(&descriptor, 1, 100) <= 0) {
          continue;
        }
        spnav_event event{};
        // One wake-up can stand for several events, so they are all taken before the next poll.
        while (spnav_poll_event(&event) != 0) {
          take(event, counts);
        }
      }
      spnav_close();
      std::printf("%s, drop %s, seed %s, %d s (processor %s, load average %.1f at the end)\n",
                  command.c_str(), drop.c_str(), seed.c_str(), duration,
                  spcball::bench::processorName().c_str(), spcball::bench::loadAverage());
      std::printf("  motion records  %7ld, of them wrong %5ld\n", counts.motion,
                  counts.wrongMotion);
      std::printf("  button events   %7ld, of other buttons than 0 %5ld", counts.buttonEvents,
                  counts.otherButtonEvents());
      for (const auto& [button, events] : counts.otherButtons) {
        // The first button opens the bracket and later ones follow a comma: {3: 2, 7: 1} prints as
        // " ( 3: 2, 7: 1)".
        std::printf("%s %d: %ld", button == counts.otherButtons.begin()->first ? " (" : ",", button,
                    events);
      }
      std::printf("%s\n", counts.otherButtons.empty() ? "" : ")");
      // Success means that the count was made, however many wrong events it found.
      status = 0;
    }
  }
  std::filesystem::remove_all(folder);
  return status;
}
