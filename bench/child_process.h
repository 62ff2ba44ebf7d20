// A program the end-to-end benchmark runs as a user would, in a process of its own, and what the
// benchmark reads of it: the run time and the wake-ups of all its threads, and the lines it
// writes to standard output.
#ifndef BENCH_CHILD_PROCESS_H_
#define BENCH_CHILD_PROCESS_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace spcball::bench {

class ChildProcess {
 public:
  // Runs `arguments` with standard output to `output` (a descriptor, or -1 for /dev/null) and
  // standard error to `logPath`.
  ChildProcess(const std::vector<std::string>& arguments, int output, const std::string& logPath);
  // Ends it with SIGTERM and waits for it.
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // The run time of all its threads so far, from /proc/PID/task/*/schedstat.
  std::chrono::nanoseconds runTime() const;
  // How often its threads have been woken so far: their voluntary and involuntary context
  // switches, from /proc/PID/task/*/status.
  std::uint64_t wakeUps() const;

  void stop();

 private:
  pid_t pid_ = -1;
};

// A child's standard output, read to its end on a thread of its own, its lines counted.
class CountedLines {
 public:
  CountedLines();
  ~CountedLines();
  CountedLines(const CountedLines&) = delete;
  CountedLines& operator=(const CountedLines&) = delete;

  bool opened() const { return ends_[0] >= 0; }
  int writeEnd() const { return ends_[1]; }

  // Once the child has its copy of the write end: the reading ends when the child does.
  void startReading();
  std::size_t lines() const { return lines_.load(); }

 private:
  int ends_[2];
  std::thread reader_;
  std::atomic<std::size_t> lines_{0};
};

}  // namespace spcball::bench

#endif  // BENCH_CHILD_PROCESS_H_
