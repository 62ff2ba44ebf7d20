#include "tools/monitor/monitor.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "host/device_loop.h"
#include "host/services.h"
#include "host/termination_signals.h"
#include "host/thread_failure.h"
#include "sim/simulator.h"
#include "spcball/spcball.h"
#include "tools/config/port_settings.h"
#include "tools/device/device_setup.h"
#include "tools/monitor/event_format.h"
#include "tools/monitor/live_view.h"
#include "tools/screen/terminal_type.h"

namespace spcball::tools {
namespace {

constexpr std::string_view kCommand = "spcball monitor";

// Writes one line per event to standard output and the loop's state changes to standard error.
class LineWriter : public host::DeviceObserver {
 public:
  LineWriter(OutputFormat format, std::optional<std::uint64_t> count, const DeviceOptions& options,
             std::string path)
      : format_(format), count_(count), report_(std::string(kCommand), options, std::move(path)) {}

  void attach(host::DeviceLoop& loop) { loop_ = &loop; }

  void onEvent(const SpcballEvent& event,
               std::chrono::steady_clock::time_point receivedAt) override {
    if (count_ && written_ >= *count_) {
      return;
    }
    const auto time =
        wallClockAtStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                receivedAt - steadyClockAtStart_);
    std::string line =
        format_ == OutputFormat::kJson ? formatJson(event, time) : formatText(event, time);
    line += '\n';
    // A reader that went away (a closed pipe) ends the monitor as an interruption would.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fflush(stdout) != 0) {
      loop_->requestStop();
      return;
    }
    ++written_;
    if (count_ && written_ >= *count_) {
      loop_->requestStop();
    }
  }

  void onStateChange(const host::StateChange& change) override { report_.onStateChange(change); }
  const std::string& failureLog() const { return report_.failureLog(); }

 private:
  const OutputFormat format_;
  const std::optional<std::uint64_t> count_;
  // The lines tell the events' steady-clock times on the wall clock through one offset between
  // the two, taken once: events read together share a time, and a later event never shows an
  // earlier one, whatever the wall clock is set to meanwhile.
  const std::chrono::system_clock::time_point wallClockAtStart_ = std::chrono::system_clock::now();
  const std::chrono::steady_clock::time_point steadyClockAtStart_ =
      std::chrono::steady_clock::now();
  StateReport report_;
  host::DeviceLoop* loop_ = nullptr;
  std::uint64_t written_ = 0;
};

host::LoopResult runLive(const MonitorCommand& command, host::DeviceLoopOptions loopOptions,
                         const host::TerminationSignals& signals, std::string& failureLog) {
  LiveView view(loopOptions.portPath, command.rate, command.count);
  view.explainWaitsWith([&command, path = loopOptions.portPath](const std::string& log) {
    return whyNotUp(path, command.rate, command.program, log);
  });
  // The screen belongs to the view: log text goes into it, and what still bears on the device
  // is repeated on standard error once the screen is gone.
  if (!command.logPath) {
    host::setLogSink([&](std::string_view text) { view.addLog(text); });
  }
  host::DeviceLoop loop(std::move(loopOptions), view);
  view.attach(loop);
  std::atomic<bool> ended{false};
  host::LoopResult result = host::LoopResult::kStopped;
  std::exception_ptr failure;
  std::thread worker = host::startThread("the device's thread", [&] {
    try {
      result = loop.run();
    } catch (...) {
      failure = std::current_exception();
    }
    ended = true;
  });
  view.run(ended, [&] { return loop.stopRequested() || signals.received() != 0; });
  worker.join();
  if (!command.logPath) {
    host::setLogSink({});
    std::fputs(view.logSinceLastUp().c_str(), stderr);
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  failureLog = view.failureLog();
  return result;
}

}  // namespace

int runMonitor(const MonitorCommand& command) {
  if (!setUpHost(kCommand, command)) {
    return kExitUsage;
  }
  std::string error;
  host::TerminationSignals signals;

  DeviceTarget target;
  if (!openDevice(command, sim::SimulatorOptions{}, target, error)) {
    tell(kCommand, error, host::LogPriority::kError);
    return kExitDeviceFailed;
  }
  host::DeviceLoopOptions loopOptions =
      loopOptionsFor(command, target.path, signals.descriptor(), command.wait);

  const bool onTerminal = command.format == OutputFormat::kAutomatic && isatty(STDIN_FILENO) != 0 &&
                          isatty(STDOUT_FILENO) != 0;
  std::string unsuitable;
  const bool live = onTerminal && terminalCanDrawScreens(unsuitable);
  if (onTerminal && !live) {
    tell(kCommand, unsuitable + "; showing one line per event instead (as --format text)");
  }
  host::LoopResult result;
  std::string failureLog;
  if (live) {
    result = runLive(command, std::move(loopOptions), signals, failureLog);
  } else {
    if (target.simulator != nullptr) {
      tell(kCommand, "no --device given: using the built-in simulated Spaceball at " + target.path);
    } else if (command.deviceNamedAt) {
      tell(kCommand, deviceNamedNote(target.path, *command.deviceNamedAt));
    }
    LineWriter writer(
        command.format == OutputFormat::kJson ? OutputFormat::kJson : OutputFormat::kText,
        command.count, command, target.path);
    host::DeviceLoop loop(std::move(loopOptions), writer);
    writer.attach(loop);
    result = loop.run();
    failureLog = writer.failureLog();
  }
  return exitStatusFor(result, kCommand, target.path, command, failureLog);
}

}  // namespace spcball::tools
