// A command in a terminal of a given size, as a person would run it, for tests of what the
// screen shows: a tmux server of its own (on a private socket, so tests can run side by side)
// with one window, read through capture-pane. The window stays after the command ends, and the
// command's exit status can be read.
#ifndef TESTS_TOOLS_TMUX_SESSION_H_
#define TESTS_TOOLS_TMUX_SESSION_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace spcball::tools::testing {

class TmuxSession {
 public:
  // Runs `command` (a shell command line) in a window of `width` x `height` characters.
  TmuxSession(const std::string& command, int width, int height);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // The window's text now, one line per row (a line the terminal wrapped joined again), without
  // colours or attributes.
  std::string screen() const;
  // Reads the screen until `condition` holds for it or `timeout` passes; answers whether it
  // held. `last` (if given) receives the last screen read, for messages.
  bool waitFor(const std::function<bool(const std::string& screen)>& condition,
               std::chrono::milliseconds timeout, std::string* last = nullptr) const;
  bool waitForText(const std::string& text, std::chrono::milliseconds timeout,
                   std::string* last = nullptr) const;

  // Types `keys` (tmux send-keys syntax, e.g. "q" or "C-c").
  void sendKeys(const std::string& keys) const;
  void resize(int width, int height) const;

  // The command's exit status once it has ended.
  std::optional<int> exitStatus() const;
  // Waits for the command to end: its status, or nothing after `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) const;

 private:
  std::string tmux(const std::vector<std::string>& arguments) const;

  std::filesystem::path directory_;
  std::string socket_;
  std::string status_;  // the file the command's exit status goes to
  pid_t serverPid_ = -1;
  int atStop_ = -1;  // the directory, removed at a stop
};

// `text` as one word for the shell.
std::string shellQuoted(const std::string& text);

}  // namespace spcball::tools::testing

#endif  // TESTS_TOOLS_TMUX_SESSION_H_
