// What the commands that bring a device up share: the host set up from the command line, the
// device (a serial port, or the built-in simulated Spaceball), the device loop's options, the
// lines that tell the user how the device is doing, and the exit status the loop ends with.
#ifndef TOOLS_DEVICE_DEVICE_SETUP_H_
#define TOOLS_DEVICE_DEVICE_SETUP_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/device_loop.h"
#include "host/log_priority.h"
#include "sim/simulator.h"
#include "tools/device/device_options.h"
#include "tools/options/command_options.h"

namespace spcball::tools {

// The device name the tool's driver options are published under.
inline constexpr const char* kDeviceName = "spaceball";

// Writes "COMMAND: TEXT" and a line end where the user's messages go: the log file of --log,
// else standard error (in the journal with `priority`), e.g. for "spcball monitor".
void tell(std::string_view command, const std::string& text,
          host::LogPriority priority = host::LogPriority::kInfo);

// Tells what keeps the device from use: "WHAT: WHY" where the user's messages go, and when that
// is the log file, WHAT on standard error too, with where to read why.
void tellTrouble(std::string_view command, const std::string& what, const std::string& why,
                 host::LogPriority priority);

// Sets the driver's debug switch, sends the log to --log, publishes the driver options and
// ignores SIGPIPE, so that a reader that goes away cannot end the command. On failure (a log file
// that cannot be opened) tells why for `command` and answers false: exit with kExitUsage.
bool setUpHost(std::string_view command, const DeviceOptions& options);

// The serial port the user named, or the built-in simulated Spaceball started in its place.
struct DeviceTarget {
  std::string path;
  std::unique_ptr<sim::Simulator> simulator;  // set for the built-in device
};

// Starts the built-in simulated Spaceball with `simulated` when no device is named. On failure
// `error` says why: exit with kExitDeviceFailed.
bool openDevice(const DeviceOptions& options, const sim::SimulatorOptions& simulated,
                DeviceTarget& target, std::string& error);

// A loop for the device at `path` that stops once `stopDescriptor` is readable, and with
// `waitForDevice` keeps trying a device that does not come up at first. Without --debug, what the
// driver and the host log about a failed bring-up is left to the observer, which says why the
// device is not up in one line of its own (see whyNotUp); --debug shows both.
host::DeviceLoopOptions loopOptionsFor(const DeviceOptions& options, const std::string& path,
                                       int stopDescriptor, bool waitForDevice);

// Tells the loop's state changes as lines on standard error, one for each change: bring-up,
// waiting for the device, up, lost, and why a lost device is not back (once for each way its
// attempts fail); retries that change nothing are not told. What the device
// says of itself when it comes up is told once, and again only when it says something else.
// A device that never came up is waited for with word of why, at once and then once a minute.
class StateReport {
 public:
  StateReport(std::string command, const DeviceOptions& options, std::string path)
      : command_(std::move(command)),
        path_(std::move(path)),
        rate_(options.rate),
        program_(options.program) {}
  void onStateChange(const host::StateChange& change);
  // What the driver and the host logged about the bring-up that failed last, for exitStatusFor.
  const std::string& failureLog() const { return failureLog_; }

 private:
  const std::string command_;
  const std::string path_;
  const int rate_;
  const std::string program_;
  bool everUp_ = false;
  std::optional<std::chrono::steady_clock::time_point> waitingSince_;
  std::chrono::steady_clock::time_point waitingToldAt_{};
  std::vector<std::string> toldReply_;
  std::string failureLog_;
  std::string toldFailureLog_;  // since the device was last up
};

// Why the device at `path` did not come up, as far as can be told without sending it anything:
// the port's own trouble (missing, busy, no permission, held by a program that reads it) with its
// advice, else the host's own reason in `failureLog` (what the failed bring-up logged), else that
// it did not answer at the rates this driver uses, and what to do. One or more sentences;
// `program` is the command as the user runs it, for the command it suggests.
std::string whyNotUp(const std::string& path, int rate, const std::string& program,
                     const std::string& failureLog = {});

// The exit status for how the loop ended; for a failure, tells the user what was wrong (with
// `failureLog`, see whyNotUp), and with --log says on standard error too that the log file has it.
int exitStatusFor(host::LoopResult result, std::string_view command, const std::string& path,
                  const DeviceOptions& options, const std::string& failureLog = {});

}  // namespace spcball::tools

#endif  // TOOLS_DEVICE_DEVICE_SETUP_H_
