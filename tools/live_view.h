// The monitor's live view on a terminal: six axis gauges scaled to the driver's clamp bounds,
// twelve button lamps, the event rate, and a progress line while the device is brought up.
#ifndef TOOLS_LIVE_VIEW_H_
#define TOOLS_LIVE_VIEW_H_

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
// that thread touches the terminal.
class LiveView : public host::DeviceObserver {
 public:
  LiveView(std::string devicePath, int rate, std::optional<std::uint64_t> count);

  // The loop to stop on q or once `count` events have come.
  void attach(host::DeviceLoop& loop) { loop_ = &loop; }

  // Keeps the last lines of log text to show under the gauges.
  void addLog(std::string_view text);

  // Draws until `loopEnded` turns true. `stopping` tells whether a stop has been asked for, by
  // a key or a signal, so the view can say it is stopping while the driver finishes a pause.
  void run(const std::atomic<bool>& loopEnded, const std::function<bool()>& stopping);

  void onEvent(const SpcballEvent& event,
               std::chrono::system_clock::time_point receivedAt) override;
  void onStateChange(const host::StateChange& change) override;
  void onBringUpProgress(host::BringUpStep step, std::chrono::microseconds paused,
                         std::chrono::microseconds expected) override;

 private:
  struct Snapshot {
    SpcballEvent last{};
    std::uint64_t events = 0;
    host::StateChange state;
    host::BringUpStep step = host::BringUpStep::kConfigure;
    std::chrono::microseconds paused{0};
    std::chrono::microseconds expected{0};
    std::deque<std::string> logLines;
    std::string partialLogLine;
  };

  void draw(const Snapshot& snapshot, double eventRate, bool stopping);

  const std::string devicePath_;
  const int rate_;
  const std::optional<std::uint64_t> count_;
  host::DeviceLoop* loop_ = nullptr;
  mutable std::mutex mutex_;
  Snapshot snapshot_;
};

}  // namespace spcball::tools

#endif  // TOOLS_LIVE_VIEW_H_
