/*
 * Starts a child with its output on pipes and gathers that output only while a caller waits:
 * waitFor and wait both drive collect, which appends to out_ and err_. A descriptor of -1 marks a
 * stream that has ended, and a pid_ of -1 means there is no child left to signal or reap. Once
 * wait has returned, the collected text stays readable.
 */
#include "tests/tools/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/stop_cleanup.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace spcball::tools::testing {

Process::Process(const std::vector<std::string>& arguments, int standardError) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps these ends out of this and other children; the copies dup2 makes below
  // lose the flag, so the child keeps just its standard streams.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  // With a standardError given, nobody writes to errPipe once the parent closes its end, so it
  // reads as ended and err_ stays empty.
  posix_spawn_file_actions_adddup2(&actions, standardError >= 0 ? standardError : errPipe[1],
                                   STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  // posix_spawn does not search PATH, so arguments[0] has to be a path.
  const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, read would never return 0 and the streams would never count
  // as ended.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (error != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << arguments[0] << ": " << std::strerror(error);
    return;
  }
  atStop_ = spcball::testing::killOnStop(pid_);
}

Process::~Process() {
  if (pid_ != -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  spcball::testing::forgetOnStop(atStop_);
  close(outFd_);
  close(errFd_);
}

void Process::collect(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  // poll skips negative descriptors, so an ended stream costs nothing here. A timeout or an
  // interrupted call just returns, and the callers' loops come round again.
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) {
    return;
  }
  std::string* targets[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    // A closed pipe may report POLLHUP without POLLIN; the read then returns 0, which is how the
    // end is noticed.
    if ((fds[i].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        targets[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        // The child closed this end; stop polling it.
        fds[i].fd = -1;
        if (i == 0) {
          close(outFd_);
          outFd_ = -1;
        } else {
          close(errFd_);
          errFd_ = -1;
        }
      }
    }
  }
}

bool Process::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  return spcball::testing::waitUntil(condition, timeout, [this](std::chrono::milliseconds left) {
    if (outFd_ == -1 && errFd_ == -1) {
      return false;  // nothing more can come
    }
    collect(std::min(left, std::chrono::milliseconds(100)));
    return true;
  });
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (pid_ == -1) {
    return std::nullopt;
  }
  int status = 0;
  // Output is drained while waiting for the exit, since a child blocked on a full pipe would never
  // get there.
  const bool ended = spcball::testing::waitUntil(
      [&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout,
      [this](std::chrono::milliseconds left) {
        if (outFd_ == -1 && errFd_ == -1) {
          std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        } else {
          collect(std::min(left, std::chrono::milliseconds(50)));
        }
        return true;
      });
  if (!ended) {
    // The second waitpid blocks until the killed child is reaped, so no zombie remains.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Reaped: its pid may go to another process, which a stop must not kill.
  spcball::testing::forgetOnStop(atStop_);
  atStop_ = -1;
  pid_ = -1;
  if (!ended) {
    return std::nullopt;
  }
  // Whatever the child wrote last; a descendant that kept the pipes open cannot hold this up.
  spcball::testing::waitUntil([this] { return outFd_ == -1 && errFd_ == -1; },
                              std::chrono::seconds(2),
                              [this](std::chrono::milliseconds left) {
                                collect(std::min(left, std::chrono::milliseconds(100)));
                                return true;
                              });
  // A child ended by SIGINT (2) gives 130, one that called exit(1) gives 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Process::signal(int number) {
  // kill with a pid of -1 would signal every process the user may signal.
  if (pid_ != -1) {
    kill(pid_, number);
  }
}

std::vector<std::string> Process::outLines() const {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // An unfinished last line is left out: "a\nb" gives just "a" until b's newline arrives.
  for (std::size_t end; (end = out_.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out_.substr(start, end - start));
  }
  return lines;
}

}  // namespace spcball::tools::testing
