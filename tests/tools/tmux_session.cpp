#include "tests/tools/tmux_session.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "host/temporary_path.h"
#include "tests/support/stop_cleanup.h"
#include "tests/support/wait_until.h"
#include "tests/tools/process.h"

namespace spcball::tools::testing {
namespace {

constexpr const char* kWindow = "test";
constexpr std::chrono::milliseconds kScreenPoll{50};

// A tmux server of the test's own that does not outlive it: not a daemon (-D) but a child, which
// the kernel kills when the test ends in any way, even by a signal, so that a test stopped with
// Ctrl-C leaves no server and no program in its window behind (they see their terminal hang up).
pid_t startServer(const std::string& socket, const std::string& config) {
  const char* const arguments[] = {"tmux", "-D",           "-S",   socket.c_str(),
                                   "-f",   config.c_str(), nullptr};
  const pid_t test = getpid();
  const pid_t server = fork();
  if (server == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != test) {
      _exit(1);
    }
    const int quiet = open("/dev/null", O_RDWR);
    dup2(quiet, STDIN_FILENO);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    execv("/usr/bin/tmux", const_cast<char* const*>(arguments));
    _exit(127);
  }
  EXPECT_GT(server, 0) << "fork: " << std::strerror(errno);
  return server;
}

}  // namespace

TmuxSession::TmuxSession(const std::string& command, int width, int height) {
  std::string directory = host::temporaryPattern("spcball-tmux");
  EXPECT_NE(mkdtemp(directory.data()), nullptr);
  directory_ = directory;
  atStop_ = spcball::testing::removeOnStop(directory);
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
  serverPid_ = startServer(socket_, config.string());
  // The session goes to that server only: -N never starts another, and fails until the
  // server listens.
  const std::vector<std::string> session{"/usr/bin/tmux",
                                         "-N",
                                         "-S",
                                         socket_,
                                         "new-session",
                                         "-d",
                                         "-s",
                                         kWindow,
                                         "-x",
                                         std::to_string(width),
                                         "-y",
                                         std::to_string(height),
                                         wrapped};
  std::string refusal;
  EXPECT_TRUE(spcball::testing::waitUntil(
      [&] {
        Process start(session);
        const bool started = start.wait(std::chrono::seconds(10)) == 0;
        refusal = start.err();
        return started;
      },
      std::chrono::seconds(10), spcball::testing::sleepingFor(kScreenPoll)))
      << refusal;
}

TmuxSession::~TmuxSession() {
  Process stop({"/usr/bin/tmux", "-N", "-S", socket_, "kill-server"});
  stop.wait(std::chrono::seconds(10));
  if (serverPid_ > 0) {
    const bool ended = spcball::testing::waitUntil(
        [&] { return waitpid(serverPid_, nullptr, WNOHANG) == serverPid_; },
        std::chrono::seconds(10), spcball::testing::sleepingFor(kScreenPoll));
    if (!ended) {
      kill(serverPid_, SIGKILL);
      waitpid(serverPid_, nullptr, 0);
    }
  }
  std::filesystem::remove_all(directory_);
  spcball::testing::forgetOnStop(atStop_);
}

std::string TmuxSession::tmux(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command{"/usr/bin/tmux", "-N", "-S", socket_};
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
