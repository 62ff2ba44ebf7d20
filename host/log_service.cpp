// The log half of the host services (host/services.h): ErrorF and ddxDebug, and where their
// text goes, standard error, a log file, a sink or a capture, each written without waiting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "host/log_priority.h"
#include "host/log_writer.h"
#include "host/services.h"
#include "iq/iq.h"

namespace spcball::host {
namespace {

std::mutex gLogMutex;
LogSink gLogSink;
std::unique_ptr<LogWriter> gLogFile;
std::string gLogFilePath;  // gLogFile's path, under gLogMutex
// Whether the next text for gLogFile begins a line, under gLogMutex.
bool gLogFileAtLineStart = true;

// Whether the next text on standard error begins a line, under gStandardErrorMutex.
std::mutex gStandardErrorMutex;
bool gStandardErrorAtLineStart = true;

void flushAtExit() {
  flushLog(LogWriter::kStopLimit);
}

// Made on first use and never destroyed: threads may log while the program exits.
LogWriter& standardErrorWriter() {
  static LogWriter* const writer = [] {
    auto* made = new LogWriter(STDERR_FILENO, false, "standard error");
    std::atexit(flushAtExit);
    return made;
  }();
  return *writer;
}

// "2027-01-01T20:15:03.127+0100 ", the local time at which a line of the log file was written:
// a file, unlike the journal, keeps no time of its own.
std::string logFileTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  char zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%s.%03d%s ", date, static_cast<int>(milliseconds), zone);
  return stamp;
}

// `text` with the time before each line that begins in it; under gLogMutex.
std::string timestampedForLogFile(std::string_view text) {
  std::string out;
  std::string stamp;
  for (const char c : text) {
    if (gLogFileAtLineStart) {
      if (stamp.empty()) {
        stamp = logFileTimestamp();
      }
      out += stamp;
      gLogFileAtLineStart = false;
    }
    out += c;
    gLogFileAtLineStart = c == '\n';
  }
  return out;
}

// When standard error is the journal, every line that begins carries its priority.
void writeToStandardError(std::string_view text, LogPriority priority) {
  static const bool journal = isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  if (!journal) {
    standardErrorWriter().write(text);
    return;
  }
  std::lock_guard lock(gStandardErrorMutex);
  standardErrorWriter().write(withPriorityPrefixes(text, priority, gStandardErrorAtLineStart));
}

std::string describeFileType(mode_t mode) {
  if (S_ISFIFO(mode)) {
    return "a named pipe";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  return "a device";
}

thread_local ScopedLogCapture* tLogCapture = nullptr;

}  // namespace

void setLogSink(LogSink sink) {
  std::unique_ptr<LogWriter> retired;
  {
    std::lock_guard lock(gLogMutex);
    gLogSink = std::move(sink);
    retired = std::move(gLogFile);
    gLogFilePath.clear();
  }
  // Written out before anyone can look at the file, and without holding up other loggers.
  retired.reset();
}

bool logToFile(const std::string& path, std::string& error) {
  const auto cannotOpen = [&](const std::string& reason) {
    error = "cannot open log file " + path + ": " + reason;
    return false;
  };
  // Without O_NONBLOCK, opening a named pipe would wait for a reader, for ever.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int failure = errno;
    struct stat status {};
    if (failure == ENXIO && ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) {
      return cannotOpen("it is a named pipe that nobody reads; give a regular file");
    }
    return cannotOpen(std::strerror(failure));
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int failure = errno;
    ::close(fd);
    return cannotOpen(std::strerror(failure));
  }
  // Terminals, /dev/null and the like are what the user asked for; the writer's thread may
  // wait on them.
  if (!S_ISREG(status.st_mode) && !S_ISCHR(status.st_mode) && !S_ISFIFO(status.st_mode)) {
    ::close(fd);
    return cannotOpen("it is " + describeFileType(status.st_mode) + "; give a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto writer = std::make_unique<LogWriter>(fd, true, "log file " + path);
  std::unique_ptr<LogWriter> retired;
  {
    std::lock_guard lock(gLogMutex);
    gLogSink = nullptr;
    gLogFileAtLineStart = true;
    retired = std::exchange(gLogFile, std::move(writer));
    gLogFilePath = path;
  }
  return true;
}

void writeLog(std::string_view text, LogPriority priority) {
  if (tLogCapture != nullptr) {
    tLogCapture->append(text, priority);
    return;
  }
  std::lock_guard lock(gLogMutex);
  if (gLogSink) {
    gLogSink(text);
  } else if (gLogFile) {
    gLogFile->write(timestampedForLogFile(text));
  } else {
    writeToStandardError(text, priority);
  }
}

void writeStandardError(std::string_view text, LogPriority priority) {
  writeToStandardError(text, priority);
}

void writeMessage(std::string_view text, LogPriority priority) {
  {
    std::lock_guard lock(gLogMutex);
    if (gLogFile) {
      gLogFile->write(timestampedForLogFile(text));
      return;
    }
  }
  writeToStandardError(text, priority);
}

std::optional<std::string> logFilePath() {
  std::lock_guard lock(gLogMutex);
  return gLogFile ? std::optional(gLogFilePath) : std::nullopt;
}

bool flushLog(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
  };
  bool complete = true;
  {
    std::lock_guard lock(gLogMutex);
    if (gLogFile) {
      complete = gLogFile->flush(left());
    }
  }
  return standardErrorWriter().flush(left()) && complete;
}

ScopedLogCapture::ScopedLogCapture() : previous_(tLogCapture) {
  tLogCapture = this;
}

ScopedLogCapture::~ScopedLogCapture() {
  tLogCapture = previous_;
}

std::string ScopedLogCapture::text() const {
  std::string all;
  for (const auto& piece : pieces_) {
    all += piece.first;
  }
  return all;
}

void ScopedLogCapture::append(std::string_view text, LogPriority priority) {
  pieces_.emplace_back(std::string(text), priority);
}

void ScopedLogCapture::release() {
  const auto kept = std::move(pieces_);
  pieces_.clear();
  ScopedLogCapture* const active = tLogCapture;
  tLogCapture = previous_;
  for (const auto& [text, priority] : kept) {
    writeLog(text, priority);
  }
  tLogCapture = active;
}

}  // namespace spcball::host

extern "C" {

int32_t ddxDebug = 0;

void ErrorF(const char* format, ...) {
  if (format == nullptr || spcball::host::pausesCutShort()) {
    return;
  }
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  va_copy(again, arguments);
  char small[512];
  const int length = std::vsnprintf(small, sizeof small, format, arguments);
  va_end(arguments);
  try {
    using spcball::host::priorityOfErrorF;
    if (length < 0) {
      // A format the C library cannot render: log the format itself rather than nothing.
      spcball::host::writeLog(format, priorityOfErrorF(format));
    } else if (static_cast<std::size_t>(length) < sizeof small) {
      const std::string_view text(small, static_cast<std::size_t>(length));
      spcball::host::writeLog(text, priorityOfErrorF(text));
    } else {
      std::string large(static_cast<std::size_t>(length) + 1, '\0');
      std::vsnprintf(large.data(), large.size(), format, again);
      large.pop_back();
      spcball::host::writeLog(large, priorityOfErrorF(large));
    }
  } catch (...) {
    // A sink that throws, or no memory for a long line: the text is lost, the caller goes on.
  }
  va_end(again);
}

}  // extern "C"
