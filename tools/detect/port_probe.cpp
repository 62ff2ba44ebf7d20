#include "tools/detect/port_probe.h"

#include <cstdlib>
#include <memory>

#include "host/handshake_reply.h"
#include "host/serial_port.h"
#include "host/services.h"
#include "host/word_list.h"
#include "iq/iq_queue.h"
#include "tools/config/port_settings.h"

namespace spcball::tools {
namespace {

using Clock = std::chrono::steady_clock;

// The device name a probe's option lookups go under: the tool's defaults apply.
constexpr const char* kProbeDeviceName = "spaceball";

extern "C" int32_t ignoreEvent(iqDevice*, const void*) {
  return 0;
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

ProbeOutcome outcomeOf(host::PortAccess::Status status) {
  using Status = host::PortAccess::Status;
  switch (status) {
    case Status::kUsable:
      return ProbeOutcome::kNoAnswer;
    case Status::kMissing:
      return ProbeOutcome::kMissing;
    case Status::kNotAPort:
      return ProbeOutcome::kNotAPort;
    case Status::kNoPermission:
      return ProbeOutcome::kNoPermission;
    case Status::kBusy:
      return ProbeOutcome::kBusy;
    case Status::kFailed:
      return ProbeOutcome::kFailed;
  }
  return ProbeOutcome::kFailed;
}

// The records the driver works on for one port, and what it leaves behind.
class ProbedDevice {
 public:
  ProbedDevice(const std::string& path, const iqPortOps& ops)
      : path_(path), queue_(std::make_unique<iqQueue>()) {
    iqQueueInit(queue_.get());
    port_.fd = -1;
    port_.name = path_.c_str();
    port_.ops = &ops;
    device_.name = kProbeDeviceName;
    device_.port = &port_;
    device_.pQueue = queue_.get();
    recorder_.emplace(port_);
  }

  ~ProbedDevice() {
    if (device_.Disable != nullptr) {
      device_.Disable(&device_);
    }
    port_.ops->PortClose(&port_);
    recorder_.reset();
    std::free(device_.priv);
  }

  ProbedDevice(const ProbedDevice&) = delete;
  ProbedDevice& operator=(const ProbedDevice&) = delete;

  bool configure(iqConfigMethod entry) {
    setRate(kConfigurationRate);
    return entry(&device_, ignoreEvent) == 0;
  }

  // Only after a configuration that got as far as filling the method slots.
  bool enable(int rate) {
    setRate(rate);
    const bool up = device_.Enable(&device_) == 0;
    device_.Disable(&device_);
    return up;
  }

  bool configured() const { return device_.Enable != nullptr; }
  std::size_t handshakes() const { return recorder_->replies().size(); }
  const std::vector<std::uint8_t>& lastReply() const { return recorder_->replies().back(); }

 private:
  void setRate(int rate) {
    settings_ = "8N1," + std::to_string(rate);
    port_.settings = settings_.c_str();
  }

  std::string path_;
  std::string settings_;
  std::unique_ptr<iqQueue> queue_;
  iqPort port_{};
  iqDevice device_{};
  std::optional<host::HandshakeReplyRecorder> recorder_;
};

std::string rateList(const std::vector<int>& rates) {
  std::vector<std::string> items;
  for (const int rate : rates) {
    items.push_back(std::to_string(rate));
  }
  return host::listedInWords(items);
}

std::string commaList(const std::vector<int>& rates) {
  std::string text;
  for (const int rate : rates) {
    text += (text.empty() ? "" : ",") + std::to_string(rate);
  }
  return text;
}

std::vector<int> untried(const std::vector<int>& tried) {
  std::vector<int> left;
  for (const int rate : kLineRates) {
    if (std::find(tried.begin(), tried.end(), rate) == tried.end()) {
      left.push_back(rate);
    }
  }
  return left;
}

// The advice for a port where no rate worked: the rates left to try come first, since a rate
// that does not match is the likeliest cause once the port opens.
std::string otherRatesAdvice(const std::vector<int>& tried) {
  const std::vector<int> left = untried(tried);
  if (left.empty()) {
    return "";
  }
  return " Not tried: " + rateList(left) + " bit/s (--rates " + commaList(left) + ").";
}

// A program that began to read the port after it was first looked at takes the replies, or
// keeps the driver from opening it.
bool heldByReader(ProbeResult& result, const host::PortOpeners& openers) {
  if (openers.readers.empty()) {
    return false;
  }
  result.outcome = ProbeOutcome::kBusy;
  result.hold = host::PortHold{host::HoldKind::kReading, openers.readers.front(), {}};
  result.detail = host::describeHold(*result.hold);
  return true;
}

void judgeFailure(ProbeResult& result, const std::vector<StrangeReply>& replies,
                  const host::PortOpeners& openers) {
  const std::string hidden =
      openers.othersHidden ? " " + host::hiddenProgramsNote(result.path) : "";
  const std::string tried = rateList(result.ratesTried) + " bit/s";
  if (!replies.empty()) {
    result.outcome = ProbeOutcome::kNotASpaceball;
    result.replies = replies;
    std::vector<int> rates;
    for (const StrangeReply& reply : replies) {
      rates.push_back(reply.rate);
    }
    result.detail = "bytes came back at " + rateList(rates) +
                    " bit/s, none of them a Spaceball's reply: another kind of device, or a "
                    "Spaceball at a rate that garbles its reply." +
                    otherRatesAdvice(result.ratesTried) + hidden;
    return;
  }
  result.outcome = ProbeOutcome::kNoAnswer;
  result.detail = "no answer at " + tried +
                  ". Check that the Spaceball is plugged into this port and switched on, and the "
                  "cable." +
                  otherRatesAdvice(result.ratesTried) + hidden;
}

void runProbe(ProbedDevice& device, ProbeResult& result, const std::vector<int>& rates,
              const ProbeSetup& setup, const host::ScopedDelayInterruption& stop,
              const host::ScopedLogCapture& messages, const ProbeProgress& progress) {
  const std::string& path = result.path;
  std::vector<StrangeReply> strange;
  const auto step = [&](std::string_view name, int rate, auto&& attempt) {
    const Clock::time_point stepStart = Clock::now();
    const std::size_t before = device.handshakes();
    result.ratesTried.push_back(rate);
    const bool found = attempt();
    std::string said = "found";
    if (found) {
      result.outcome = ProbeOutcome::kFound;
      result.rate = rate;
      result.replyLines = host::printableReplyLines(device.lastReply());
    } else if (stop.cutShort()) {
      said = "stopped";
    } else if (device.handshakes() == before) {
      said = "the port did not open";
    } else if (device.lastReply().empty()) {
      said = "no answer";
    } else {
      said = "no Spaceball's reply";
      strange.push_back({rate, device.lastReply()});
    }
    if (progress) {
      progress(ProbeStep{path, name, rate, said, since(stepStart)});
    }
    return found;
  };

  bool found =
      step("configuration", kConfigurationRate, [&] { return device.configure(setup.configure); });
  if (!found && device.configured() && device.handshakes() > 0) {
    for (const int rate : rates) {
      if (stop.cutShort()) {
        break;
      }
      if (rate == kConfigurationRate) {
        continue;
      }
      if ((found = step("bring-up", rate, [&] { return device.enable(rate); }))) {
        break;
      }
    }
  }
  if (found) {
    return;
  }
  if (stop.cutShort()) {
    result.outcome = ProbeOutcome::kFailed;
    result.detail = "stopped before the probe was over.";
    return;
  }
  const host::PortOpeners openers = host::findPortOpeners(path);
  if (heldByReader(result, openers)) {
    return;
  }
  if (device.handshakes() == 0) {
    result.outcome = ProbeOutcome::kFailed;
    result.detail = host::hostReason(messages.text());
    if (result.detail.empty()) {
      result.detail = "the driver could not open it";
    }
  } else {
    judgeFailure(result, strange, openers);
  }
}

}  // namespace

ProbeResult notProbed(const std::string& path) {
  ProbeResult result;
  result.path = path;
  result.outcome = ProbeOutcome::kNotProbed;
  result.detail =
      "a built-in port; probing sends a reset, which a modem or another device on it could take "
      "amiss. Name it, or add --all, to probe it.";
  return result;
}

ProbeResult probePort(const std::string& path, const std::vector<int>& rates,
                      const ProbeSetup& setup, const ProbeProgress& progress) {
  const Clock::time_point start = Clock::now();
  ProbeResult result;
  result.path = path;
  const host::PortAccess access = host::checkPortAccess(path);
  if (access.status != host::PortAccess::Status::kUsable) {
    result.outcome = outcomeOf(access.status);
    result.detail = access.message;
    result.hold = access.hold;
    result.elapsed = since(start);
    return result;
  }

  // The driver's messages are the port's own, kept apart from the other probes' and the log;
  // the probe's records go first, since what closing the port writes belongs to them too.
  host::ScopedLogCapture capture;
  {
    host::ScopedDelayHook pauses(
        [&result](std::chrono::microseconds slept) { result.paused += slept; });
    host::ScopedDelayInterruption stop(setup.stopDescriptors);
    ProbedDevice device(path, setup.ops != nullptr ? *setup.ops : host::serialPortOps());
    runProbe(device, result, rates, setup, stop, capture, progress);
  }
  result.messages = capture.text();
  result.elapsed = since(start);
  return result;
}

}  // namespace spcball::tools
