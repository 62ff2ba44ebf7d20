/*
 * Passes log text from the threads that log to one background thread, which does the writing.
 * write() takes text apart into lines under the State's mutex and appends them to `queued`; run()
 * swaps that buffer out and writes it with the mutex released, so that write() need not wait for a
 * slow descriptor. Two condition variables link the sides: `ready` wakes the writer, `drained`
 * wakes a waiting flush(). The State is shared between the LogWriter and its thread, and whichever
 * lets go last destroys it and with it closes an owned descriptor.
 */
#include "host/log_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "host/thread_failure.h"

namespace spcball::host {
namespace {

// A piece of text this long without a line end is written as a line of its own, so that the
// unfinished line cannot grow without bound.
constexpr std::size_t kLongestLine = 16 * 1024;

std::string droppedNote(std::uint64_t count) {
  return "spcball: " + std::to_string(count) + (count == 1 ? " log line" : " log lines") +
         " dropped\n";
}

}  // namespace

struct LogWriter::State {
  State(int descriptor, bool ownsDescriptor, std::string logName, std::size_t bufferCapacity)
      : fd(descriptor), owns(ownsDescriptor), name(std::move(logName)), capacity(bufferCapacity) {}

  ~State() {
    if (owns) {
      ::close(fd);
    }
  }

  // Every complete line passes here on its way into the buffer: the one place to decorate a
  // line as a whole.
  void takeLine(std::string_view line) {
    // Once a line has been refused, shorter ones that would fit are refused too until run() takes
    // the buffer: with a capacity of 100 and 90 queued, a line of 20 goes and so does a later one
    // of 5. This keeps the gap in one place, so the note written after the batch stands where the
    // lines are missing.
    if (dropping || queued.size() + line.size() > capacity) {
      dropping = true;
      ++droppedSinceNote;
      ++droppedTotal;
      return;
    }
    queued.append(line);
    ready.notify_one();
  }

  void take(std::string_view text) {
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      if (end == std::string_view::npos) {
        unfinished.append(text);
        if (unfinished.size() >= kLongestLine) {
          unfinished += '\n';
          takeLine(unfinished);
          unfinished.clear();
        }
        return;
      }
      if (unfinished.empty()) {
        takeLine(text.substr(0, end + 1));
      } else {
        unfinished.append(text.substr(0, end + 1));
        takeLine(unfinished);
        unfinished.clear();
      }
      text.remove_prefix(end + 1);
    }
  }

  // `writing` counts because run() empties `queued` before the text has reached the descriptor.
  bool idle() const { return queued.empty() && droppedSinceNote == 0 && !writing; }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [this] { return !queued.empty() || droppedSinceNote > 0 || stopping; });
      // With nothing left to write, the wait can only have ended for `stopping`, so lines queued
      // before the stop are still written.
      if (queued.empty() && droppedSinceNote == 0) {
        break;
      }
      std::string batch;
      std::swap(batch, queued);
      const std::uint64_t dropped = std::exchange(droppedSinceNote, 0);
      dropping = false;
      writing = true;
      lock.unlock();
      writeAll(batch);
      if (dropped > 0) {
        writeAll(droppedNote(dropped));
      }
      lock.lock();
      writing = false;
      drained.notify_all();
    }
  }

  void writeAll(std::string_view text) {
    while (!text.empty()) {
      const ssize_t written = ::write(fd, text.data(), text.size());
      if (written >= 0) {
        // write() may take only part of the text; the loop goes on with the rest.
        text.remove_prefix(static_cast<std::size_t>(written));
        continue;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor someone else made non-blocking: wait here, where nobody else waits.
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, -1);
        continue;
      }
      reportFailure(errno);
      return;
    }
  }

  void reportFailure(int error) {
    if (failureReported) {
      return;
    }
    failureReported = true;
    if (fd == STDERR_FILENO) {
      return;  // nowhere left to say it
    }
    const std::string message = "spcball: cannot write to the " + name + ": " +
                                std::strerror(error) + "; the lines it does not take are lost\n";
    const ssize_t written = ::write(STDERR_FILENO, message.data(), message.size());
    static_cast<void>(written);  // standard error is the last resort
  }

  const int fd;
  const bool owns;
  const std::string name;
  const std::size_t capacity;

  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable drained;
  std::string unfinished;
  std::string queued;
  bool dropping = false;
  std::uint64_t droppedSinceNote = 0;
  std::uint64_t droppedTotal = 0;
  bool writing = false;
  bool stopping = false;
  bool failureReported = false;  // the writer's thread only
};

LogWriter::LogWriter(int fd, bool owns, std::string name, std::size_t capacity)
    : state_(std::make_shared<State>(fd, owns, std::move(name), capacity)) {
  // The thread holds its own reference to the State and not `this`, since it is detached and may
  // outlive the LogWriter.
  startThread("the log writer", [state = state_] { state->run(); }).detach();
}

LogWriter::~LogWriter() {
  flush(kStopLimit);
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->ready.notify_one();
}

void LogWriter::write(std::string_view text) {
  std::lock_guard lock(state_->mutex);
  state_->take(text);
}

bool LogWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  if (!state_->unfinished.empty()) {
    // The text goes in without a line end, so what is logged next continues the same line.
    state_->takeLine(state_->unfinished);
    state_->unfinished.clear();
  }
  return state_->drained.wait_for(lock, limit, [this] { return state_->idle(); });
}

std::uint64_t LogWriter::droppedLines() const {
  std::lock_guard lock(state_->mutex);
  return state_->droppedTotal;
}

}  // namespace spcball::host
