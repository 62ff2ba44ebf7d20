/*
 * Carries a command from its merged options to an exit status, with messages for the user on the
 * way. setUpHost comes first, since it decides where messages go; openDevice then settles the
 * path, and loopOptionsFor turns path and options into the loop's settings. While the loop runs,
 * StateReport turns its state changes into lines and keeps the log of a failed bring-up.
 * exitStatusFor takes that log at the end, and both explain a failure through whyNotUp.
 */
#include "tools/device/device_setup.h"

#include <csignal>
#include <cstdio>

#include "host/port_access.h"
#include "host/services.h"
#include "spcball/spcball.h"

namespace spcball::tools {
namespace {

// How often a device that is waited for is told of again, with why it is not up yet.
constexpr std::chrono::minutes kWaitingReminder{1};

// The Spaceball starts each line of its reset reply with "@" and a number: "@1 Spaceball alive
// and well after a reset." The mark means nothing to a person.
std::string withoutReplyMark(const std::string& line) {
  // For "@1 Spaceball alive" the first search stops at index 2, the space after the digits, and
  // the second at 3, so "Spaceball alive" is returned. A line with nothing after its mark, such as
  // "@12", comes back whole rather than empty, and so does a line without "@".
  std::size_t at = 0;
  if (line.starts_with('@')) {
    at = line.find_first_not_of("0123456789", 1);
    at = at == std::string::npos ? line.size() : line.find_first_not_of(' ', at);
  }
  return at == std::string::npos || at >= line.size() ? line : line.substr(at);
}

}  // namespace

void tell(std::string_view command, const std::string& text, host::LogPriority priority) {
  host::writeMessage(std::string(command) + ": " + text + "\n", priority);
}

void tellTrouble(std::string_view command, const std::string& what, const std::string& why,
                 host::LogPriority priority) {
  tell(command, what + (why.empty() ? "." : ": " + why), priority);
  // Without a log file, tell has already written to standard error or the journal, and a second
  // line would repeat it.
  if (const auto file = host::logFilePath()) {
    host::writeStandardError(std::string(command) + ": " + what + "; see the log file " + *file +
                                 (why.empty() ? "" : " for why") + "\n",
                             priority);
  }
}

bool setUpHost(std::string_view command, const DeviceOptions& options) {
  ddxDebug = options.debug ? 1 : 0;
  std::string error;
  // The log is redirected before the driver options are published and the debug lines written, so
  // that those messages reach the file. If it cannot be opened, the error goes to the destination
  // in use until then.
  if (options.logPath && !host::logToFile(*options.logPath, error)) {
    tell(command, error, host::LogPriority::kError);
    return false;
  }
  // The name has to match the deviceName that loopOptionsFor gives the loop.
  publish(options.driver, host::hostOptions(), kDeviceName);
  if (options.debug) {
    if (options.configPath) {
      ErrorF("spcball: configuration read from %s\n", options.configPath->c_str());
    } else {
      std::string files;
      for (const std::string& path : options.configLookedFor) {
        files += (files.empty() ? "" : ", ") + path;
      }
      ErrorF("spcball: no configuration file (looked for %s)\n", files.c_str());
    }
  }
  // Holds for the whole process: writing to a closed pipe or socket now fails with EPIPE instead
  // of ending the program, so writers have to check their results.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

bool openDevice(const DeviceOptions& options, const sim::SimulatorOptions& simulated,
                DeviceTarget& target, std::string& error) {
  // A named port is neither opened nor checked here; true means just that the path is known, and
  // trouble with the port shows up in the loop.
  if (options.device) {
    target.path = *options.device;
    return true;
  }
  std::string reason;
  // The target owns the simulator, so it has to stay alive for as long as its path is in use.
  target.simulator = sim::Simulator::start(simulated, reason);
  if (target.simulator == nullptr) {
    error = "cannot start the simulated Spaceball: " + reason;
    return false;
  }
  target.path = target.simulator->devicePath();
  return true;
}

host::DeviceLoopOptions loopOptionsFor(const DeviceOptions& options, const std::string& path,
                                       int stopDescriptor, bool waitForDevice) {
  host::DeviceLoopOptions loopOptions;
  loopOptions.waitForDevice = waitForDevice;
  loopOptions.failureLogToObserver = !options.debug;
  loopOptions.portPath = path;
  loopOptions.deviceName = kDeviceName;
  loopOptions.rate = options.rate;
  loopOptions.configure = spcballConfig;
  loopOptions.stopDescriptors.push_back(stopDescriptor);
  return loopOptions;
}

void StateReport::onStateChange(const host::StateChange& change) {
  using host::DeviceState;
  switch (change.state) {
    case DeviceState::kBringingUp:
      // Announces just the first configuration attempt; later steps and retries stay silent.
      if (change.step == host::BringUpStep::kConfigure && change.attempt == 0) {
        tell(command_, "bringing up the Spaceball on " + path_ + " (about 5.5 s)");
      }
      break;
    case DeviceState::kUp:
      // Compares the whole reply with the one told last, so a device that returns with the same
      // lines gets just "device up again".
      if (!change.deviceSaid.empty() && change.deviceSaid != toldReply_) {
        toldReply_ = change.deviceSaid;
        for (const std::string& line : change.deviceSaid) {
          tell(command_, "the Spaceball says: " + withoutReplyMark(line));
        }
      }
      // everUp_ is read before it is set, which makes the first time "device up". It is never
      // reset, so from here on kReconnecting takes the branch for a lost device.
      tell(command_, everUp_ ? "device up again" : "device up");
      everUp_ = true;
      // Lets the same failure be told again after the next loss.
      toldFailureLog_.clear();
      break;
    case DeviceState::kLost:
      tell(command_, "device lost: " + change.detail + "; trying again until it is back",
           host::LogPriority::kWarning);
      break;
    case DeviceState::kReconnecting: {
      if (everUp_) {
        // Why it is not back, once for each way it fails.
        if (!change.failureLog.empty() && change.failureLog != toldFailureLog_) {
          toldFailureLog_ = change.failureLog;
          tell(command_, "not back yet: " + whyNotUp(path_, rate_, program_, change.failureLog),
               host::LogPriority::kWarning);
        }
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      // Reached while the device has never been up. The first failure starts both clocks:
      // waitingSince_ stays fixed for the total, while waitingToldAt_ moves with each reminder.
      if (!waitingSince_) {
        waitingSince_ = now;
        waitingToldAt_ = now;
        tellTrouble(
            command_, "waiting for the Spaceball on " + path_ + ", trying again every few seconds",
            whyNotUp(path_, rate_, program_, change.failureLog), host::LogPriority::kWarning);
      } else if (now - waitingToldAt_ >= kWaitingReminder) {
        // There is no timer: a reminder goes out with the first state change at least a minute
        // after the last message. The total is cut to whole minutes, so 125 s reads as 2 min.
        waitingToldAt_ = now;
        const auto minutes =
            std::chrono::duration_cast<std::chrono::minutes>(now - *waitingSince_).count();
        tell(command_,
             "still waiting for the Spaceball on " + path_ + " (for " + std::to_string(minutes) +
                 " min): " + whyNotUp(path_, rate_, program_, change.failureLog),
             host::LogPriority::kWarning);
      }
      break;
    }
    case DeviceState::kFailed:
      // Nothing is told here, since exitStatusFor explains the failure once the loop has ended.
      failureLog_ = change.failureLog;
      break;
    case DeviceState::kStopped:
      break;
  }
}

// Goes from the most certain cause to the least: the port's state, then a reason found in the log,
// then the advice for a silent device. The port is checked at the time of the call, so the answer
// can differ from what held when the bring-up failed.
std::string whyNotUp(const std::string& path, int rate, const std::string& program,
                     const std::string& failureLog) {
  const host::PortAccess access = host::checkPortAccess(path);
  if (access.status != host::PortAccess::Status::kUsable) {
    return access.message;
  }
  if (std::string reason = host::hostReason(failureLog); !reason.empty()) {
    return reason;
  }
  const std::string hidden = access.othersHidden ? " " + host::hiddenProgramsNote(path) : "";
  const std::string detect =
      "`" + program + " detect " + path + "` tells at which rate it answers." + hidden;
  // Any rate other than kBringUpRate gets its own advice, because the check at 9600 comes before
  // the requested rate is set: with --rate 19200, a device already at 19200 fails that check.
  if (rate != kBringUpRate) {
    return "a device at --rate " + std::to_string(rate) +
           " cannot come up, since the driver checks every Spaceball at 9600 bit/s before it "
           "sets --rate; one at 9600 comes up without --rate. Set the device (or its adapter) to "
           "9600 and leave --rate out; " +
           detect;
  }
  return "it did not answer at 9600 bit/s. Check that it is plugged in and switched on and that "
         "the cable sits in that port. A device set to another rate does not come up: the driver "
         "brings Spaceballs up only at 9600 bit/s. " +
         detect;
}

int exitStatusFor(host::LoopResult result, std::string_view command, const std::string& path,
                  const DeviceOptions& options, const std::string& failureLog) {
  switch (result) {
    case host::LoopResult::kStopped:
      return kExitSuccess;
    case host::LoopResult::kBringUpFailed:
      tellTrouble(command, "the Spaceball on " + path + " did not come up",
                  whyNotUp(path, options.rate, options.program, failureLog),
                  host::LogPriority::kError);
      return kExitDeviceFailed;
    case host::LoopResult::kGaveUp:
      tellTrouble(command, "the Spaceball on " + path + " went away and did not come back", "",
                  host::LogPriority::kError);
      return kExitDeviceFailed;
  }
  // Reached just for a value outside the cases above, which counts as a failure.
  return kExitDeviceFailed;
}

}  // namespace spcball::tools
