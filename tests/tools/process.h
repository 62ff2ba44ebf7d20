// A child process for end-to-end tests, with its standard output and error collected. Every
// wait has a timeout; a child still running when the object goes is killed.
#ifndef TESTS_TOOLS_PROCESS_H_
#define TESTS_TOOLS_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace spcball::tools::testing {

class Process {
 public:
  // Starts `arguments[0]` with standard input from /dev/null; standard error goes to
  // `standardError` when one is given (and is then not collected).
  explicit Process(const std::vector<std::string>& arguments, int standardError = -1);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Collects output until `condition` holds or `timeout` passes; answers the condition.
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
  // Collects output until the child exits: its exit status (128 + signal when a signal ended
  // it), or nothing when it was still running after `timeout` (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int number);
  pid_t pid() const { return pid_; }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Standard output's complete lines so far.
  std::vector<std::string> outLines() const;

 private:
  void collect(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int atStop_ = -1;  // the child, killed at a stop
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace spcball::tools::testing

#endif  // TESTS_TOOLS_PROCESS_H_
