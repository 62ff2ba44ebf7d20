#include "tools/detect/detect_report.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "host/escaped_bytes.h"
#include "tools/options/command_options.h"

namespace spcball::tools {
namespace {

std::string seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

bool any(const std::vector<ProbeResult>& results, ProbeOutcome outcome) {
  return std::any_of(results.begin(), results.end(),
                     [&](const ProbeResult& result) { return result.outcome == outcome; });
}

std::string indented(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    out += "    " + text.substr(start, stop - start) + "\n";
    start = stop + 1;
  }
  return out;
}

// A reply that makes no sense, escaped, its start only when it is long (--format json has it
// all).
std::string shownReply(const std::vector<std::uint8_t>& bytes) {
  constexpr std::size_t kShown = 48;
  const std::size_t shown = std::min(bytes.size(), kShown);
  std::string text = "\"" + host::escapedBytes(std::span(bytes.data(), shown)) +
                     (shown < bytes.size() ? "...\"" : "\"");
  return text + " (" + std::to_string(bytes.size()) + " bytes)";
}

// The outcome's name as a person reads it: "no-answer" becomes "no answer".
std::string label(ProbeOutcome outcome) {
  if (outcome == ProbeOutcome::kNotASpaceball) {
    return "not a Spaceball";
  }
  std::string text = outcomeName(outcome);
  std::replace(text.begin(), text.end(), '-', ' ');
  return text;
}

// For a Spaceball found at another rate than the one at which the driver brings devices up.
std::string notAtTheBringUpRate(int rate) {
  return "spcball brings a Spaceball up only at 9600 bit/s (the driver checks it at 9600 before "
         "it sets another rate), so this one, at " +
         std::to_string(rate) + ", cannot be used: set it (or its adapter) to 9600.";
}

std::string portLines(const ProbeResult& result, bool withMessages) {
  std::string text = result.path + ": ";
  switch (result.outcome) {
    case ProbeOutcome::kFound:
      text += "Spaceball found at " + std::to_string(*result.rate) + " bit/s (after " +
              seconds(result.elapsed) + ")";
      text += result.replyLines.empty() ? ".\n" : "; it says:\n";
      for (const std::string& line : result.replyLines) {
        text += "    " + line + "\n";
      }
      if (*result.rate != kBringUpRate) {
        text += "    " + notAtTheBringUpRate(*result.rate) + "\n";
      }
      break;
    case ProbeOutcome::kNotASpaceball:
      text += label(result.outcome) + ": " + result.detail + "\n";
      for (const StrangeReply& reply : result.replies) {
        text +=
            "    at " + std::to_string(reply.rate) + " bit/s: " + shownReply(reply.bytes) + "\n";
      }
      break;
    case ProbeOutcome::kNoAnswer:
    case ProbeOutcome::kBusy:
    case ProbeOutcome::kNoPermission:
    case ProbeOutcome::kNotAPort:
    case ProbeOutcome::kMissing:
    case ProbeOutcome::kFailed:
    case ProbeOutcome::kNotProbed:
      text += label(result.outcome) + ": " + result.detail + "\n";
      break;
  }
  if (withMessages && !result.messages.empty()) {
    text += indented(result.messages);
  }
  return text;
}

}  // namespace

bool isUsable(const ProbeResult& result) {
  return result.outcome == ProbeOutcome::kFound && result.rate == kBringUpRate;
}

std::string outcomeName(ProbeOutcome outcome) {
  switch (outcome) {
    case ProbeOutcome::kFound:
      return "found";
    case ProbeOutcome::kNoAnswer:
      return "no-answer";
    case ProbeOutcome::kNotASpaceball:
      return "not-a-spaceball";
    case ProbeOutcome::kBusy:
      return "busy";
    case ProbeOutcome::kNoPermission:
      return "no-permission";
    case ProbeOutcome::kNotAPort:
      return "not-a-port";
    case ProbeOutcome::kMissing:
      return "missing";
    case ProbeOutcome::kFailed:
      return "failed";
    case ProbeOutcome::kNotProbed:
      return "not-probed";
  }
  return "failed";
}

std::string nextStep(const std::vector<ProbeResult>& results, const std::string& configFile,
                     const std::string& program) {
  const auto foundAt = [&](bool atTheBringUpRate) {
    return std::find_if(results.begin(), results.end(), [&](const ProbeResult& result) {
      return result.outcome == ProbeOutcome::kFound &&
             (*result.rate == kBringUpRate) == atTheBringUpRate;
    });
  };
  if (const auto found = foundAt(true); found != results.end()) {
    const std::string rate = std::to_string(*found->rate);
    return "Next: " + program + " monitor --device " + found->path + " --rate " + rate +
           ", or for every command, in " + configFile + ": device = \"" + found->path +
           "\" and rate = " + rate;
  }
  if (const auto found = foundAt(false); found != results.end()) {
    return "A Spaceball answers on " + found->path + " at " + std::to_string(*found->rate) +
           " bit/s, but spcball brings Spaceballs up only at 9600 bit/s: set the device (or its "
           "adapter) to 9600, then run " +
           program + " detect again.";
  }
  if (results.empty()) {
    return "No serial port found: plug the Spaceball's USB-serial adapter in, or name the port "
           "(" +
           program + " detect /dev/ttyS0).";
  }
  if (std::all_of(results.begin(), results.end(), [](const ProbeResult& result) {
        return result.outcome == ProbeOutcome::kNotProbed;
      })) {
    return "No USB-serial adapter found, and the built-in ports were not probed: plug the "
           "Spaceball's adapter in, or add --all to probe the built-in ports too.";
  }
  std::string text = "No Spaceball found.";
  if (any(results, ProbeOutcome::kBusy)) {
    text += " Stop the program that holds a port, then run " + program + " detect again.";
  }
  if (any(results, ProbeOutcome::kNoPermission)) {
    text += " Get access to the ports as said above, then run " + program + " detect again.";
  }
  if (any(results, ProbeOutcome::kNoAnswer) || any(results, ProbeOutcome::kNotASpaceball)) {
    text += " Check the cable and the power, and try the rates not tried yet (--rates).";
  }
  if (std::all_of(results.begin(), results.end(), [](const ProbeResult& result) {
        return result.outcome == ProbeOutcome::kMissing ||
               result.outcome == ProbeOutcome::kNotAPort;
      })) {
    text +=
        " Check the port's name: ls /dev/serial/by-id/ /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* "
        "lists the serial ports.";
  }
  if (any(results, ProbeOutcome::kNotProbed)) {
    text += " Built-in ports were not probed: add --all to probe them too.";
  }
  return text;
}

std::string textReport(const std::vector<ProbeResult>& results, bool withMessages,
                       const std::string& configFile, const std::string& program) {
  std::string text;
  for (const ProbeResult& result : results) {
    text += portLines(result, withMessages);
  }
  return text + nextStep(results, configFile, program) + "\n";
}

std::string jsonReport(const std::vector<ProbeResult>& results) {
  std::string text;
  for (const ProbeResult& result : results) {
    nlohmann::ordered_json object;
    object["port"] = result.path;
    object["status"] = outcomeName(result.outcome);
    object["usable"] = isUsable(result);
    if (isUsable(result)) {
      object["reason"] = nullptr;
    } else if (result.outcome == ProbeOutcome::kFound) {
      object["reason"] = notAtTheBringUpRate(*result.rate);
    } else {
      object["reason"] = result.detail;
    }
    object["rate"] = result.rate ? nlohmann::ordered_json(*result.rate) : nullptr;
    object["rates_tried"] = result.ratesTried;
    object["reply_lines"] = result.replyLines;
    object["replies"] = nlohmann::ordered_json::array();
    for (const StrangeReply& reply : result.replies) {
      object["replies"].push_back(
          {{"rate", reply.rate}, {"bytes", host::escapedBytes(reply.bytes)}});
    }
    object["holder"] = nullptr;
    if (result.hold && result.hold->holder) {
      object["holder"] = {{"pid", result.hold->holder->pid},
                          {"program", result.hold->holder->program}};
    }
    object["detail"] = result.detail;
    object["seconds"] = static_cast<double>(result.elapsed.count()) / 1000.0;
    object["paused_seconds"] = static_cast<double>(result.paused.count()) / 1e6;
    object["messages"] = result.messages;
    text += object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  return text;
}

}  // namespace spcball::tools
