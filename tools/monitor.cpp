/*
 * Runs the monitor: runMonitor prepares logging, driver options, signals and a real or simulated
 * device, runs a DeviceLoop and turns its result into an exit code. For the live view the loop
 * runs on a worker thread while LiveView draws on the calling one; otherwise the loop runs on the
 * calling thread and LineWriter prints. The observer is built first because the loop's constructor
 * takes it, and is attached afterwards so that it can ask the loop to stop. LineWriter's events go
 * to standard output, messages to standard error.
 */
#include "tools/monitor.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "host/device_loop.h"
#include "host/services.h"
#include "host/termination_signals.h"
#include "sim/simulator.h"
#include "spcball/spcball.h"
#include "tools/event_format.h"
#include "tools/live_view.h"

namespace spcball::tools {
namespace {

void tell(const std::string& text) {
  std::fputs(("spcball monitor: " + text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::string seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

// Writes one line per event to standard output and the loop's state changes to standard error.
class LineWriter : public host::DeviceObserver {
 public:
  LineWriter(OutputFormat format, std::optional<std::uint64_t> count, std::string path)
      : format_(format), count_(count), path_(std::move(path)) {}

  void attach(host::DeviceLoop& loop) { loop_ = &loop; }

  void onEvent(const SpcballEvent& event, std::chrono::system_clock::time_point time) override {
    // Events may still arrive after requestStop(); this keeps the output from growing beyond count
    // lines.
    if (count_ && written_ >= *count_) {
      return;
    }
    std::string line =
        format_ == OutputFormat::kJson ? formatJson(event, time) : formatText(event, time);
    line += '\n';
    // A reader that went away (a closed pipe) ends the monitor as an interruption would.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fflush(stdout) != 0) {
      // runMonitor ignores SIGPIPE, so writing to a closed pipe fails here instead of ending the
      // process. loop_ is used unchecked, so attach() must come before the loop runs.
      loop_->requestStop();
      return;
    }
    // Counted after the flush, so a line that could not be written does not use up the limit.
    ++written_;
    if (count_ && written_ >= *count_) {
      loop_->requestStop();
    }
  }

  void onStateChange(const host::StateChange& change) override {
    using host::DeviceState;
    switch (change.state) {
      case DeviceState::kBringingUp:
        // The configure step is announced each time; the other step speaks up when it belongs to a
        // repeated attempt, as the first message already covers it otherwise.
        if (change.step == host::BringUpStep::kConfigure) {
          tell("bringing up the Spaceball on " + path_ + " (about 5.5 s)");
        } else if (change.attempt > 0) {
          tell("bringing the device back (attempt " + std::to_string(change.attempt) + ")");
        }
        break;
      case DeviceState::kUp:
        tell(everUp_ ? "device up again" : "device up");
        everUp_ = true;
        break;
      case DeviceState::kLost:
        tell("device lost: " + change.detail);
        break;
      case DeviceState::kReconnecting:
        tell("trying again in " + seconds(change.retryIn));
        break;
      case DeviceState::kFailed:
      // runMonitor explains a failure from the loop's result, after the loop has returned.
      case DeviceState::kStopped:
        break;
    }
  }

 private:
  const OutputFormat format_;
  const std::optional<std::uint64_t> count_;
  const std::string path_;
  host::DeviceLoop* loop_ = nullptr;
  std::uint64_t written_ = 0;
  bool everUp_ = false;
};

host::LoopResult runLive(const MonitorCommand& command, host::DeviceLoopOptions loopOptions,
                         const host::TerminationSignals& signals) {
  LiveView view(loopOptions.portPath, command.rate, command.count);
  // The screen belongs to the view: log text goes into it, and is repeated on standard error
  // once the screen is gone, where it stays readable.
  std::mutex logMutex;
  std::string logText;
  if (!command.logPath) {
    // Set before the loop is built, so that messages from its construction reach the view too. The
    // sink refers to view, logMutex and logText, so it has to be removed before they go out of
    // scope.
    host::setLogSink([&](std::string_view text) {
      view.addLog(text);
      std::lock_guard lock(logMutex);
      logText += text;
    });
  }
  host::DeviceLoop loop(std::move(loopOptions), view);
  view.attach(loop);
  std::atomic<bool> ended{false};
  host::LoopResult result = host::LoopResult::kStopped;
  std::exception_ptr failure;
  // An exception leaving a thread's function would terminate the process, so it is carried over in
  // failure and thrown again after the join.
  std::thread worker([&] {
    try {
      result = loop.run();
    } catch (...) {
      failure = std::current_exception();
    }
    // Stands outside the try block, so that view.run() returns after an exception too.
    ended = true;
  });
  view.run(ended, [&] { return loop.stopRequested() || signals.received() != 0; });
  // result and failure are plain variables written by the worker; join() is what makes it valid to
  // read them afterwards.
  worker.join();
  if (!command.logPath) {
    host::setLogSink({});
    std::fputs(logText.c_str(), stderr);
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  return result;
}

}  // namespace

int runMonitor(const MonitorCommand& command) {
  ddxDebug = command.debug ? 1 : 0;
  if (command.logPath) {
    std::string error;
    if (!host::logToFile(*command.logPath, error)) {
      tell(error);
      return kExitUsage;
    }
  }
  publish(command.driver, host::hostOptions(), kDeviceName);
  std::signal(SIGPIPE, SIG_IGN);
  host::TerminationSignals signals;

  // Declared ahead of the loop, so that the simulated device outlives the loop using it.
  std::unique_ptr<sim::Simulator> simulator;
  std::string path;
  if (command.device) {
    path = *command.device;
  } else {
    std::string error;
    simulator = sim::Simulator::start(sim::SimulatorOptions{}, error);
    if (simulator == nullptr) {
      tell("cannot start the simulated Spaceball: " + error);
      return kExitDeviceFailed;
    }
    path = simulator->devicePath();
  }

  host::DeviceLoopOptions loopOptions;
  loopOptions.portPath = path;
  loopOptions.deviceName = kDeviceName;
  loopOptions.rate = command.rate;
  loopOptions.configure = spcballConfig;
  loopOptions.stopDescriptors.push_back(signals.descriptor());

  // The view needs standard input for the q key and standard output for the screen; with either
  // redirected, the automatic format means text lines.
  const bool live = command.format == OutputFormat::kAutomatic && isatty(STDIN_FILENO) != 0 &&
                    isatty(STDOUT_FILENO) != 0;
  host::LoopResult result;
  if (live) {
    result = runLive(command, std::move(loopOptions), signals);
  } else {
    // Told here alone, because the live view shows the path in its heading.
    if (simulator != nullptr) {
      tell("no --device given: using the built-in simulated Spaceball at " + path);
    }
    LineWriter writer(
        command.format == OutputFormat::kJson ? OutputFormat::kJson : OutputFormat::kText,
        command.count, path);
    host::DeviceLoop loop(std::move(loopOptions), writer);
    writer.attach(loop);
    result = loop.run();
  }

  switch (result) {
    case host::LoopResult::kStopped:
      return kExitSuccess;
    case host::LoopResult::kBringUpFailed:
      tell("the Spaceball on " + path +
           " did not come up. Check that it is plugged in and switched on, that the cable sits "
           "in that port, that the line rate matches the device's (--rate, now " +
           std::to_string(command.rate) +
           "), and that you may use the port (permissions; see any message above).");
      return kExitDeviceFailed;
    case host::LoopResult::kGaveUp:
      tell("the Spaceball on " + path + " went away and did not come back.");
      return kExitDeviceFailed;
  }
  return kExitDeviceFailed;
}

}  // namespace spcball::tools
