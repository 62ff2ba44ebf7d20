// Log text on its way to a descriptor (standard error, a log file), written by a thread of its
// own so that whoever logs never waits for the descriptor: a pipe that nobody reads, a terminal
// stopped with Ctrl-S or a slow disk holds up the log and nothing else.
//
// Text is taken line by line into a bounded buffer. A line that does not fit is dropped, and so
// is every line after it until the writer has caught up; the writer then says how many went
// ("spcball: 12 log lines dropped") where they would have been. The first failed write (a full
// disk, a closed pipe) is reported on standard error, once.
#ifndef HOST_LOG_WRITER_H_
#define HOST_LOG_WRITER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace spcball::host {

class LogWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  // Writes to `fd`, which it closes at the end when it `owns` it. `name` says in messages which
  // log failed ("standard error", "log file /var/log/spcball.log").
  LogWriter(int fd, bool owns, std::string name, std::size_t capacity = kDefaultCapacity);
  // flush(kStopLimit), then lets the thread go. A thread still stuck in a write after that is
  // left to finish on its own; it holds what it needs.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  static constexpr std::chrono::milliseconds kStopLimit{2000};

  // Takes `text`, which may hold several lines or part of one; never waits for the descriptor.
  void write(std::string_view text);
  // Waits until everything taken so far, an unfinished line too, has been written, or `limit`
  // has passed; answers whether it all went.
  bool flush(std::chrono::milliseconds limit);

  // Lines dropped since the start.
  std::uint64_t droppedLines() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace spcball::host

#endif  // HOST_LOG_WRITER_H_
