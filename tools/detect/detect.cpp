#include "tools/detect/detect.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/services.h"
#include "host/termination_signals.h"
#include "host/thread_failure.h"
#include "spcball/spcball.h"
#include "tools/detect/detect_report.h"
#include "tools/detect/port_candidates.h"
#include "tools/detect/port_probe.h"

namespace spcball::tools {
namespace {

constexpr std::string_view kCommand = "spcball detect";

std::string seconds(std::chrono::microseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1e6);
  return text;
}

void tellProgress(const std::string& text) {
  std::fputs((std::string(kCommand) + ": " + text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The pauses of the longest probe of one port: nothing answers the configuration nor any Enable
// but the last, which does. Probes run side by side, so this is also the longest the run takes.
std::chrono::microseconds longestProbe(const std::vector<int>& rates) {
  std::chrono::microseconds total = kConfigurationPause + kSetupCommandsPause;
  for (const int rate : rates) {
    if (rate != kConfigurationRate) {
      total += kEnablePause;
    }
  }
  return total;
}

}  // namespace

int runDetect(const DetectCommand& command) {
  ddxDebug = command.debug ? 1 : 0;
  // Before anything is told: a Ctrl-C from the first line on ends the probes, and the run with
  // its own status.
  host::TerminationSignals signals;
  PortSources sources;
  sources.builtInPortPresent = kernelReportsPort;
  const std::vector<PortCandidate> candidates =
      findPortCandidates(command.ports, command.all, sources);

  std::vector<ProbeResult> results(candidates.size());
  std::vector<std::size_t> probed;
  std::string names;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (candidates[index].probe) {
      probed.push_back(index);
      names += (names.empty() ? "" : ", ") + candidates[index].path;
    } else {
      results[index] = notProbed(candidates[index].path);
    }
  }
  if (!probed.empty()) {
    tellProgress("probing " + names + (probed.size() > 1 ? ", all at once" : "") + "; up to " +
                 seconds(longestProbe(command.rates)));
  }

  ProbeSetup setup;
  setup.configure = spcballConfig;
  setup.stopDescriptors.push_back(signals.descriptor());
  std::mutex progressMutex;
  const ProbeProgress progress = [&](const ProbeStep& step) {
    std::lock_guard lock(progressMutex);
    tellProgress(step.path + ": " + std::string(step.name) + " at " + std::to_string(step.rate) +
                 " bit/s: " + std::string(step.result) + " (" +
                 seconds(std::chrono::duration_cast<std::chrono::microseconds>(step.took)) + ")");
  };
  {
    std::vector<std::jthread> probes;
    for (const std::size_t index : probed) {
      probes.emplace_back([&, index] {
        host::runThread("a probe", [&] {
          const std::string& path = candidates[index].path;
          try {
            results[index] = probePort(path, command.rates, setup, progress);
          } catch (const std::exception& failure) {
            results[index].path = path;
            results[index].outcome = ProbeOutcome::kFailed;
            results[index].detail = std::string("the probe failed: ") + failure.what();
          }
        });
      });
    }
  }

  if (const int signal = signals.received(); signal != 0) {
    tellProgress("stopped");
    // As a shell reports a command that a signal ended, and unlike "none found".
    return 128 + signal;
  }
  const std::string report =
      command.format == OutputFormat::kJson
          ? jsonReport(results)
          : textReport(results, command.debug, command.configFile, command.program);
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  // One found at a rate the driver cannot bring it up at is no use to `detect && monitor`.
  const bool found = std::any_of(results.begin(), results.end(), isUsable);
  return found ? kExitSuccess : kExitDeviceFailed;
}

}  // namespace spcball::tools
