#include "tests/tools/tmux_session.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "host/temporary_path.h"
#include "tests/support/wait_until.h"
#include "tests/tools/process.h"

namespace spcball::tools::testing {
namespace {

constexpr const char* kWindow = "test";
constexpr std::chrono::milliseconds kScreenPoll{50};

}  // namespace

TmuxSession::TmuxSession(const std::string& command, int width, int height) {
  std::string directory = host::temporaryPattern("spcball-tmux");
  EXPECT_NE(mkdtemp(directory.data()), nullptr);
  directory_ = directory;
  socket_ = (directory_ / "socket").string();
  // Read before the window exists, so that a command that ends at once still leaves it; no
  // status line, so that the window is the whole terminal; a size that stays as set.
  const auto config = directory_ / "tmux.conf";
  std::ofstream(config) << "set -g remain-on-exit on\n"
                           "set -g status off\n"
                           "set -g default-terminal screen\n";
  // The command leaves its exit status in a file: tmux may be slow to see a pane's command end
  // on a busy machine. The shell waits out Ctrl-C and SIGTERM, which are meant for the command.
  status_ = (directory_ / "status").string();
  const std::string wrapped = "trap : INT TERM; " + command + "; echo $? > " +
                              shellQuoted(status_ + ".new") + " && mv " +
                              shellQuoted(status_ + ".new") + " " + shellQuoted(status_);
  Process start({"/usr/bin/tmux", "-S", socket_, "-f", config.string(), "new-session", "-d", "-s",
                 kWindow, "-x", std::to_string(width), "-y", std::to_string(height), "-P", "-F",
                 "#{pid}", wrapped});
  EXPECT_EQ(start.wait(std::chrono::seconds(10)), 0) << start.err();
  serverPid_ = static_cast<pid_t>(std::atoi(start.out().c_str()));
}

TmuxSession::~TmuxSession() {
  Process stop({"/usr/bin/tmux", "-S", socket_, "kill-server"});
  if (stop.wait(std::chrono::seconds(10)) != 0 && serverPid_ > 0) {
    kill(serverPid_, SIGKILL);
  }
  std::filesystem::remove_all(directory_);
}

std::string TmuxSession::tmux(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command{"/usr/bin/tmux", "-S", socket_};
  command.insert(command.end(), arguments.begin(), arguments.end());
  Process run(command);
  EXPECT_EQ(run.wait(std::chrono::seconds(10)), 0) << run.err();
  return run.out();
}

std::string TmuxSession::screen() const {
  // Joined, so that a line the terminal wrapped reads as the program wrote it.
  return tmux({"capture-pane", "-p", "-J", "-t", kWindow});
}

bool TmuxSession::waitFor(const std::function<bool(const std::string&)>& condition,
                          std::chrono::milliseconds timeout, std::string* last) const {
  // Reading the screen is all there is to wait on: tmux tells nobody when it changes.
  return spcball::testing::waitUntil(
      [&] {
        const std::string now = screen();
        if (last != nullptr) {
          *last = now;
        }
        return condition(now);
      },
      timeout, spcball::testing::sleepingFor(kScreenPoll));
}

bool TmuxSession::waitForText(const std::string& text, std::chrono::milliseconds timeout,
                              std::string* last) const {
  return waitFor([&](const std::string& now) { return now.find(text) != std::string::npos; },
                 timeout, last);
}

void TmuxSession::sendKeys(const std::string& keys) const {
  tmux({"send-keys", "-t", kWindow, keys});
}

void TmuxSession::resize(int width, int height) const {
  tmux({"resize-window", "-t", kWindow, "-x", std::to_string(width), "-y", std::to_string(height)});
}

std::optional<int> TmuxSession::exitStatus() const {
  std::ifstream file(status_);
  int status = 0;
  if (file >> status) {
    return status;
  }
  return std::nullopt;
}

std::optional<int> TmuxSession::waitForExit(std::chrono::milliseconds timeout) const {
  std::optional<int> status;
  spcball::testing::waitUntil([&] { return (status = exitStatus()).has_value(); }, timeout,
                              spcball::testing::sleepingFor(kScreenPoll));
  return status;
}

std::string shellQuoted(const std::string& text) {
  std::string word = "'";
  for (const char c : text) {
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

}  // namespace spcball::tools::testing
