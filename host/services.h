// The host services a driver calls (iqDelay, iqGetConfig, ErrorF, ddxDebug, declared in iq/iq.h
// and defined by this library), and the knobs with which a program steers them: where the log
// goes, who hears about pauses, and the option table that iqGetConfig answers from.
#ifndef HOST_SERVICES_H_
#define HOST_SERVICES_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vector>

#include "host/log_priority.h"
#include "iq/iq.h"

namespace spcball::host {

// ---- Log (ErrorF) ----

// Standard error and a log file are written by a thread of their own (see host/log_writer.h):
// logging never waits for them, and lines that do not fit in their buffer are dropped and
// counted. A sink is called directly.

// Receives every piece of text written through ErrorF, exactly as formatted: one line may come
// in several pieces, and a piece may hold several lines. Called with the log lock held, on the
// thread that wrote the text; it must not write to the log itself, nor wait for anything.
using LogSink = std::function<void(std::string_view text)>;

// Sends the log to `sink`; an empty sink sends it to standard error again. A log file in use is
// written out (for at most a couple of seconds) and closed.
void setLogSink(LogSink sink);

// Appends the log to the file at `path` (created if missing) from now on. A terminal or other
// character device is taken as named; so is a named pipe that a reader holds open, but never
// waited for. On failure the log stays where it was and `error` names the file and the reason.
bool logToFile(const std::string& path, std::string& error);

// Writes text to the log as ErrorF does once it has formatted it. On standard error, when that
// is the systemd journal, each line that begins in `text` carries `priority`; ErrorF gives its
// text the priority priorityOfErrorF finds.
void writeLog(std::string_view text, LogPriority priority = LogPriority::kInfo);

// While it lives, what the thread that made it writes to the log is kept here instead of
// written, so that a caller can decide afterwards whether it is worth telling (the same failure
// on every retry is not). The capture that was active before comes back when it goes.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // Everything kept, without priorities.
  std::string text() const;
  void append(std::string_view text, LogPriority priority);
  // Writes what was kept to the log (as the capture before, if one is active) and forgets it.
  void release();

 private:
  std::vector<std::pair<std::string, LogPriority>> pieces_;
  ScopedLogCapture* previous_;
};

// Writes text to standard error through the same writer as the log, in order with it, and
// without waiting: for messages meant for the user wherever the log goes. Its lines carry
// `priority` as writeLog's do there.
void writeStandardError(std::string_view text, LogPriority priority = LogPriority::kInfo);

// Writes a message meant for the user where the user has asked for messages: to the log file
// when there is one, else to standard error (never to a sink or a capture). Its lines carry
// `priority` as writeLog's do.
void writeMessage(std::string_view text, LogPriority priority = LogPriority::kInfo);

// The file the log goes to (see logToFile); nothing while it goes elsewhere.
std::optional<std::string> logFilePath();

// Waits until what was written to standard error and the log file so far is out, or `limit` has
// passed; answers whether it all went. Runs by itself at exit.
bool flushLog(std::chrono::milliseconds limit);

// ---- Pauses (iqDelay) ----

// Hears, on the pausing thread, how far an iqDelay has got: each call carries the part of the
// pause slept since the previous call, so the parts of one pause add up to exactly what was asked
// (unless a ScopedDelayInterruption cuts it short).
using DelayHook = std::function<void(std::chrono::microseconds slept)>;

// While it lives, the iqDelay calls of the thread that made it report to `hook` (at least every
// 50 ms of pause); the hook that was installed before comes back when it goes. The hook must not
// throw.
class ScopedDelayHook {
 public:
  explicit ScopedDelayHook(DelayHook hook);
  ~ScopedDelayHook();
  ScopedDelayHook(const ScopedDelayHook&) = delete;
  ScopedDelayHook& operator=(const ScopedDelayHook&) = delete;

 private:
  DelayHook hook_;
  const DelayHook* previous_;
};

// While it lives, the iqDelay calls of the thread that made it end as soon as one of
// `descriptors` is readable (a stop was asked for), and return at once from then on: a program
// that is stopping has no use for the rest of a device's bring-up. A pause cut short reports to
// the delay hook only the part slept. From the first pause cut short until this goes, ErrorF on
// this thread writes nothing, since what a driver reports after a shortened pause (a reset that
// got no answer, say) is about a wait that never happened.
class ScopedDelayInterruption {
 public:
  explicit ScopedDelayInterruption(std::vector<int> descriptors);
  ~ScopedDelayInterruption();
  ScopedDelayInterruption(const ScopedDelayInterruption&) = delete;
  ScopedDelayInterruption& operator=(const ScopedDelayInterruption&) = delete;

  // Whether a pause has been cut short.
  bool cutShort() const { return cutShort_; }

 private:
  friend struct DelayInterruptionAccess;
  std::vector<int> descriptors_;
  bool cutShort_ = false;
  ScopedDelayInterruption* previous_;
};

// Whether a pause of this thread has been cut short under the ScopedDelayInterruption that lives
// on it; ErrorF on this thread then writes nothing.
bool pausesCutShort();

// ---- Options (iqGetConfig) ----

// Reads on/off, true/false, yes/no and 1/0, in any letter case, with no surrounding blanks.
std::optional<bool> parseBoolean(std::string_view text);

// The per-device options a host hands its drivers: device name and key lead to a text value.
// Keys compare without regard to letter case. Entries under the device name "*" apply to every
// device that has no entry of its own for the key. Safe to use from several threads.
class OptionTable {
 public:
  static constexpr std::string_view kAnyDevice = "*";

  void set(std::string_view deviceName, std::string_view key, std::string value);
  std::optional<std::string> find(std::string_view deviceName, std::string_view key) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> values_;
};

// The table iqGetConfig answers from. Kind IQ_CONFIG_BOOLEAN reads the value with parseBoolean
// and answers 1 or 0; every other kind reads it as a decimal 32-bit integer. A missing key, a
// device without a name and a value that does not read (this one with a log line) answer the
// fallback.
OptionTable& hostOptions();

}  // namespace spcball::host

#endif  // HOST_SERVICES_H_
