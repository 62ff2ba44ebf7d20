/*
 * Starts a program with its output redirected, sums its threads' counters from /proc and counts
 * the lines it sends through a pipe. The pipe's write end goes to the ChildProcess constructor,
 * and startReading() follows. Both counters are running totals, so callers subtract two readings.
 * The child must end before its CountedLines is destroyed, because that destructor joins a thread
 * which reads until the pipe closes.
 */
#include "bench/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace spcball::bench {

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, int output,
                           const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    // A failed spawn can leave pid_ unspecified; -1 makes started() false and stop() a no-op.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

std::chrono::nanoseconds ChildProcess::runTime() const {
  std::chrono::nanoseconds total{0};
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  std::error_code failure;
  for (const auto& task : std::filesystem::directory_iterator(tasks, failure)) {
    std::ifstream stat(task.path() / "schedstat");
    long long ran = 0;
    if (stat >> ran) {
      total += std::chrono::nanoseconds(ran);
    }
  }
  return total;
}

std::uint64_t ChildProcess::wakeUps() const {
  std::uint64_t total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  std::error_code failure;
  for (const auto& task : std::filesystem::directory_iterator(tasks, failure)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      for (const std::string_view key :
           {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        // Matching at the line's start keeps "nonvoluntary" lines from also counting under the
        // shorter key: 120 and 3 add up to 123.
        if (line.starts_with(key)) {
          total += std::stoull(line.substr(key.size()));
        }
      }
    }
  }
  return total;
}

void ChildProcess::stop() {
  // Without this guard kill() with -1 would signal every process it may; it also lets the
  // destructor follow an explicit stop().
  if (pid_ <= 0) {
    return;
  }
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

CountedLines::CountedLines() {
  if (pipe2(ends_, O_CLOEXEC) != 0) {
    ends_[0] = ends_[1] = -1;
  }
}

CountedLines::~CountedLines() {
  if (reader_.joinable()) {
    reader_.join();
  }
  for (int end : ends_) {
    if (end >= 0) {
      close(end);
    }
  }
}

void CountedLines::startReading() {
  // The read ends only when no write end is left open, so this process gives up its own; O_CLOEXEC
  // keeps other children from inheriting one.
  close(ends_[1]);
  ends_[1] = -1;
  reader_ = std::thread([this] {
    char buffer[4096];
    for (ssize_t got; (got = read(ends_[0], buffer, sizeof buffer)) > 0;) {
      lines_ += static_cast<std::size_t>(std::count(buffer, buffer + got, '\n'));
    }
  });
}

}  // namespace spcball::bench
