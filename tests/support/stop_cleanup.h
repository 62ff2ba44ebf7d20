// What a test binary leaves behind when it is stopped (Ctrl-C, SIGTERM) instead of ending: no
// destructor runs then. The processes and folders named here are taken care of at the stop all
// the same: the processes ended, then the folders removed, before the binary ends by the
// signal as it would have. Only what a signal handler may do is done in it (kill, wait, sleep,
// fork and exec).
#ifndef TESTS_SUPPORT_STOP_CLEANUP_H_
#define TESTS_SUPPORT_STOP_CLEANUP_H_

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>

namespace spcball::testing {
namespace stop_cleanup {

enum State : int { kFree, kFilling, kProcess, kFolder };
inline constexpr std::size_t kLongestFolder = 1023;

struct Entry {
  std::atomic<int> state{kFree};
  pid_t pid = 0;
  std::array<char, kLongestFolder + 1> folder{};
};

inline std::array<Entry, 256> entries;
inline std::atomic<bool> handling{false};

// Whether a process of the test's ended, reaping it.
inline bool ended(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) != 0;
}

inline void onStop(int number) {
  // Asked first, so that they remove what they made themselves; made to after two seconds.
  for (Entry& entry : entries) {
    if (entry.state.load() == kProcess) {
      ::kill(entry.pid, SIGTERM);
    }
  }
  for (int tick = 0; tick < 100; ++tick) {
    bool running = false;
    for (Entry& entry : entries) {
      if (entry.state.load() == kProcess) {
        if (ended(entry.pid)) {
          entry.state.store(kFree);  // reaped: its pid may soon be another's
        } else {
          running = true;
        }
      }
    }
    if (!running) {
      break;
    }
    const timespec pause{0, 20'000'000};
    ::nanosleep(&pause, nullptr);
  }
  for (Entry& entry : entries) {
    if (entry.state.load() == kProcess) {
      ::kill(entry.pid, SIGKILL);
    }
  }
  for (Entry& entry : entries) {
    if (entry.state.load() == kFolder) {
      const pid_t remover = ::fork();
      if (remover == 0) {
        const char* const arguments[] = {"rm", "-rf", "--", entry.folder.data(), nullptr};
        ::execv("/bin/rm", const_cast<char* const*>(arguments));
        ::_exit(127);
      }
      if (remover > 0) {
        ::waitpid(remover, nullptr, 0);
      }
    }
  }
  ::signal(number, SIG_DFL);
  ::raise(number);
}

// Handles SIGINT and SIGTERM from the first entry on, unless something else already does.
inline void handleStops() {
  if (handling.exchange(true)) {
    return;
  }
  for (const int number : {SIGINT, SIGTERM}) {
    struct sigaction present {};
    if (::sigaction(number, nullptr, &present) == 0 && present.sa_handler == SIG_DFL) {
      struct sigaction action {};
      action.sa_handler = onStop;
      sigemptyset(&action.sa_mask);
      ::sigaction(number, &action, nullptr);
    }
  }
}

// An entry filled by `fill` and made visible to the handler as `kind`; -1 when all are taken.
template <typename Fill>
int add(State kind, Fill fill) {
  handleStops();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    int expected = kFree;
    if (entries[i].state.compare_exchange_strong(expected, kFilling)) {
      fill(entries[i]);
      entries[i].state.store(kind);
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace stop_cleanup

// `pid` is killed if the test binary is stopped; answers the entry that forget() takes.
inline int killOnStop(pid_t pid) {
  return stop_cleanup::add(stop_cleanup::kProcess,
                           [pid](stop_cleanup::Entry& entry) { entry.pid = pid; });
}

// `folder` is removed with all in it if the test binary is stopped; answers the entry that
// forget() takes. A path too long to keep is not taken.
inline int removeOnStop(const std::string& folder) {
  if (folder.empty() || folder.size() > stop_cleanup::kLongestFolder) {
    return -1;
  }
  return stop_cleanup::add(stop_cleanup::kFolder, [&](stop_cleanup::Entry& entry) {
    std::memcpy(entry.folder.data(), folder.c_str(), folder.size() + 1);
  });
}

// The process has ended, or the folder is gone: nothing to do at a stop any more.
inline void forgetOnStop(int entry) {
  if (entry >= 0) {
    stop_cleanup::entries[static_cast<std::size_t>(entry)].state.store(stop_cleanup::kFree);
  }
}

}  // namespace spcball::testing

#endif  // TESTS_SUPPORT_STOP_CLEANUP_H_
