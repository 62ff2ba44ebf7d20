#include "host/services.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "host/letter_case.h"
#include "host/log_priority.h"
#include "host/log_writer.h"
#include "iq/iq.h"

namespace spcball::host {
namespace {

std::mutex gLogMutex;
LogSink gLogSink;
std::unique_ptr<LogWriter> gLogFile;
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

thread_local const DelayHook* tDelayHook = nullptr;
thread_local ScopedLogCapture* tLogCapture = nullptr;

constexpr long kNanosecondsPerSecond = 1'000'000'000;
constexpr std::chrono::microseconds kDelaySlice{50'000};

timespec advanced(timespec point, std::chrono::microseconds by) {
  const long long nanoseconds = static_cast<long long>(point.tv_nsec) + by.count() * 1000LL;
  point.tv_sec += static_cast<time_t>(nanoseconds / kNanosecondsPerSecond);
  point.tv_nsec = static_cast<long>(nanoseconds % kNanosecondsPerSecond);
  return point;
}

// Sleeps until `deadline` on the monotonic clock; a signal handler that runs meanwhile does not
// cut the sleep short.
void sleepUntil(const timespec& deadline) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

timespec monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

std::chrono::microseconds microsecondsBetween(const timespec& from, const timespec& to) {
  return std::chrono::microseconds((to.tv_sec - from.tv_sec) * 1'000'000LL +
                                   (to.tv_nsec - from.tv_nsec) / 1000);
}

thread_local ScopedDelayInterruption* tInterruption = nullptr;

std::optional<std::int32_t> parseInteger(std::string_view text) {
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end || text.empty()) {
    return std::nullopt;
  }
  return value;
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

}  // namespace

void setLogSink(LogSink sink) {
  std::unique_ptr<LogWriter> retired;
  {
    std::lock_guard lock(gLogMutex);
    gLogSink = std::move(sink);
    retired = std::move(gLogFile);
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

struct DelayInterruptionAccess {
  // Sleeps until `deadline`; false when a stop cut the sleep short.
  static bool pauseUntil(const timespec& deadline) {
    ScopedDelayInterruption* interruption = tInterruption;
    if (interruption == nullptr) {
      sleepUntil(deadline);
      return true;
    }
    if (interruption->cutShort_) {
      return false;
    }
    std::vector<pollfd> set;
    for (int fd : interruption->descriptors_) {
      set.push_back({fd, POLLIN, 0});
    }
    for (;;) {
      const std::chrono::microseconds left = microsecondsBetween(monotonicNow(), deadline);
      if (left.count() <= 0) {
        return true;
      }
      const timespec timeout{static_cast<time_t>(left.count() / 1'000'000),
                             static_cast<long>(left.count() % 1'000'000 * 1000)};
      const int ready = ppoll(set.data(), set.size(), &timeout, nullptr);
      if (ready < 0 && errno != EINTR) {
        sleepUntil(deadline);
        return true;
      }
      for (pollfd& entry : set) {
        if ((entry.revents & POLLNVAL) != 0) {
          // A descriptor that is not open can never ask for a stop.
          entry.fd = -1;
        } else if (entry.revents != 0) {
          interruption->cutShort_ = true;
          return false;
        }
      }
    }
  }

  static bool silenced() { return tInterruption != nullptr && tInterruption->cutShort_; }
};

namespace {

void reportDelay(std::chrono::microseconds slept) {
  if (tDelayHook == nullptr || slept.count() <= 0) {
    return;
  }
  try {
    (*tDelayHook)(slept);
  } catch (...) {
    // The hook only watches; a failure there must not cut short a pause the device needs.
  }
}

}  // namespace

ScopedDelayInterruption::ScopedDelayInterruption(std::vector<int> descriptors)
    : descriptors_(std::move(descriptors)), previous_(tInterruption) {
  tInterruption = this;
}

ScopedDelayInterruption::~ScopedDelayInterruption() {
  tInterruption = previous_;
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

ScopedDelayHook::ScopedDelayHook(DelayHook hook) : hook_(std::move(hook)), previous_(tDelayHook) {
  tDelayHook = &hook_;
}

ScopedDelayHook::~ScopedDelayHook() {
  tDelayHook = previous_;
}

std::optional<bool> parseBoolean(std::string_view text) {
  const std::string word = lowered(text);
  if (word == "on" || word == "true" || word == "yes" || word == "1") {
    return true;
  }
  if (word == "off" || word == "false" || word == "no" || word == "0") {
    return false;
  }
  return std::nullopt;
}

void OptionTable::set(std::string_view deviceName, std::string_view key, std::string value) {
  std::lock_guard lock(mutex_);
  values_[{std::string(deviceName), lowered(key)}] = std::move(value);
}

std::optional<std::string> OptionTable::find(std::string_view deviceName,
                                             std::string_view key) const {
  std::lock_guard lock(mutex_);
  const std::string lookupKey = lowered(key);
  for (std::string_view name : {deviceName, kAnyDevice}) {
    if (auto it = values_.find({std::string(name), lookupKey}); it != values_.end()) {
      return it->second;
    }
  }
  return std::nullopt;
}

void OptionTable::clear() {
  std::lock_guard lock(mutex_);
  values_.clear();
}

OptionTable& hostOptions() {
  static OptionTable table;
  return table;
}

}  // namespace spcball::host

extern "C" {

int32_t ddxDebug = 0;

void iqDelay(uint32_t microseconds) {
  using namespace spcball::host;
  // Once a stop has cut a pause short, the pauses after it do not begin at all.
  if (DelayInterruptionAccess::silenced()) {
    return;
  }
  const timespec start = monotonicNow();
  const std::chrono::microseconds total{microseconds};
  // Sliced while a hook listens, so that whoever draws progress hears about it while the pause
  // lasts. Each slice's end is fixed from the start, so the slices add up to the pause however
  // long the hook takes.
  const std::chrono::microseconds slice = tDelayHook != nullptr ? kDelaySlice : total;
  std::chrono::microseconds done{0};
  while (done < total) {
    const std::chrono::microseconds step = std::min(slice, total - done);
    if (!DelayInterruptionAccess::pauseUntil(advanced(start, done + step))) {
      const auto slept = microsecondsBetween(start, monotonicNow()) - done;
      reportDelay(std::clamp(slept, std::chrono::microseconds(0), step));
      return;
    }
    done += step;
    reportDelay(step);
  }
}

int32_t iqGetConfig(iqDevice* device, const char* key, int32_t kind, int32_t fallback) {
  if (device == nullptr || device->name == nullptr || key == nullptr) {
    return fallback;
  }
  try {
    const auto value = spcball::host::hostOptions().find(device->name, key);
    if (!value) {
      return fallback;
    }
    if (kind == IQ_CONFIG_BOOLEAN) {
      if (const auto on = spcball::host::parseBoolean(*value)) {
        return *on ? 1 : 0;
      }
    } else if (const auto number = spcball::host::parseInteger(*value)) {
      return *number;
    }
    ErrorF("host: option %s of %s: \"%s\" does not read as %s; using %d\n", key, device->name,
           value->c_str(), kind == IQ_CONFIG_BOOLEAN ? "on or off" : "a number", fallback);
  } catch (...) {
    // Out of memory while copying a value: the fallback is the only answer left.
  }
  return fallback;
}

void ErrorF(const char* format, ...) {
  if (format == nullptr || spcball::host::DelayInterruptionAccess::silenced()) {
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
