// The monitor's live view on a terminal: six axis gauges, each with its full range, twelve
// button lamps, the event rate, and what the device is doing while it is brought up, lost or
// brought back. Values are shown only while they are known: from the first event after the
// device came up, never the last ones from before it went.
#ifndef TOOLS_MONITOR_LIVE_VIEW_H_
#define TOOLS_MONITOR_LIVE_VIEW_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/device_loop.h"

namespace spcball::tools {

// Observes the device loop on the loop's thread and draws on the thread that calls run(); only
// that thread touches the terminal, which must be one that can show the view (see
// tools/screen/terminal_type.h).
class LiveView : public host::DeviceObserver {
 public:
  // The smallest terminal the view fits in; below it the view asks for a larger one.
  static constexpr int kLeastWidth = 60;
  static constexpr int kLeastHeight = 13;

  LiveView(std::string devicePath, int rate, std::optional<std::uint64_t> count);

  // The loop to stop on q or once `count` events have come.
  void attach(host::DeviceLoop& loop) { loop_ = &loop; }

  // What to say under the gauges while a device is waited for, or lost and not back: why it is
  // not up, from what the failed bring-up logged (StateChange::failureLog); once for each way it
  // fails.
  void explainWaitsWith(std::function<std::string(const std::string& failureLog)> why) {
    whyNotUp_ = std::move(why);
  }

  // What the driver and the host logged about the bring-up that failed last.
  std::string failureLog() const;

  // Keeps the last lines of log text to show under the gauges.
  void addLog(std::string_view text);

  // The log text since the device last came up, all of it if it never did: what still bears on
  // how the device is when the screen goes, to be repeated where it stays readable. What came
  // before the device was up has been dealt with.
  std::string logSinceLastUp() const;

  // Draws until `loopEnded` turns true. `stopping` tells whether a stop has been asked for, by
  // a key or a signal, so the view can say it is stopping.
  void run(const std::atomic<bool>& loopEnded, const std::function<bool()>& stopping);

  void onEvent(const SpcballEvent& event,
               std::chrono::steady_clock::time_point receivedAt) override;
  void onStateChange(const host::StateChange& change) override;
  void onBringUpProgress(host::BringUpStep step, std::chrono::microseconds paused,
                         std::chrono::microseconds expected) override;

 private:
  struct Snapshot {
    SpcballEvent last{};
    // Whether `last` holds what the device reports now: an event has come since it came up.
    bool known = false;
    std::uint64_t events = 0;
    host::StateChange state;
    std::chrono::steady_clock::time_point stateSince{};
    host::BringUpStep step = host::BringUpStep::kConfigure;
    std::chrono::microseconds paused{0};
    std::chrono::microseconds expected{0};
    std::deque<std::string> logLines;
    std::string partialLogLine;
    std::uint64_t logLinesAdded = 0;
    // The lines added before the device was last lost or waited for: once it is up, they are
    // over and leave the screen.
    std::uint64_t linesOverOnceUp = 0;
    std::string failureLog;
    std::string logSinceLastUp;
    bool everUp = false;
  };

  void draw(const Snapshot& snapshot, double eventRate, bool stopping);

  const std::string devicePath_;
  const int rate_;
  const std::optional<std::uint64_t> count_;
  host::DeviceLoop* loop_ = nullptr;
  std::function<std::string(const std::string&)> whyNotUp_;
  bool everUp_ = false;  // on the loop's thread
  // What the bring-up that failed last logged, when the view has said why: on the loop's thread.
  std::optional<std::string> explainedFailure_;
  mutable std::mutex mutex_;
  Snapshot snapshot_;
};

}  // namespace spcball::tools

#endif  // TOOLS_MONITOR_LIVE_VIEW_H_
