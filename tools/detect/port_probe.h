// One port probed for a Spaceball by the driver itself: configuration at 9600 bit/s, then, if
// nothing answered, the driver's Enable at each other rate asked for, until a reply passes the
// driver's reply test. Each probe has its own device record, port record, byte queue and driver
// state, and runs on the calling thread, so that several ports can be probed at once, one
// thread each.
#ifndef TOOLS_DETECT_PORT_PROBE_H_
#define TOOLS_DETECT_PORT_PROBE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/port_access.h"
#include "iq/iq.h"

namespace spcball::tools {

// The rate the driver's configuration always uses.
inline constexpr int kConfigurationRate = 9600;
// The rates the driver's Enable can set, in the order a probe tries them after the
// configuration's 9600.
inline const std::vector<int> kDefaultProbeRates{1200, 2400, 4800, 19200};
// What the driver pauses for a configuration and for an Enable that get no acceptable reply, and
// what an accepted reply adds (the pauses between the setup commands).
inline constexpr std::chrono::microseconds kConfigurationPause{2'503'000};
inline constexpr std::chrono::microseconds kEnablePause{2'003'000};
inline constexpr std::chrono::microseconds kSetupCommandsPause{500'000};

enum class ProbeOutcome {
  kFound,          // a reply passed the reply test: `rate`, `replyLines`
  kNoAnswer,       // nothing came back at any rate tried
  kNotASpaceball,  // bytes came back at some rate, none of them a Spaceball's reply: `replies`
  kBusy,           // another program holds the port: `hold`; not probed
  kNoPermission,   // not probed; `detail` has the advice
  kNotAPort,       // not a terminal device
  kMissing,        // no such device
  kFailed,         // the port would not open for the driver, or another failure: `detail`
  kNotProbed       // a built-in port that was only listed
};

// What came back at one rate when it was not a Spaceball's reply.
struct StrangeReply {
  int rate = 0;
  std::vector<std::uint8_t> bytes;
};

struct ProbeResult {
  std::string path;
  ProbeOutcome outcome = ProbeOutcome::kNoAnswer;
  std::optional<int> rate;
  std::vector<int> ratesTried;
  std::vector<std::string> replyLines;  // kFound: the device's own lines, as it sent them
  std::vector<StrangeReply> replies;    // kNotASpaceball: what came back, per rate
  std::optional<host::PortHold> hold;   // kBusy
  std::string detail;                   // a sentence or two for the report
  std::chrono::milliseconds elapsed{0};
  std::chrono::microseconds paused{0};  // the driver's pauses
  std::string messages;                 // what the driver and the host wrote for this port
};

// One step of a probe: the driver's configuration at 9600 bit/s, or its Enable at another rate.
struct ProbeStep {
  std::string path;
  std::string_view name;  // "configuration" or "bring-up"
  int rate = 0;
  std::string_view result;  // "found", "no answer", "no Spaceball's reply", ...
  std::chrono::milliseconds took{0};
};

// Hears about each step of a probe as it ends, on the probe's thread.
using ProbeProgress = std::function<void(const ProbeStep& step)>;

// What a probe works with besides the port's path: the driver's entry point (spcballConfig),
// the port operations (the serial port's), and descriptors that stop the probe once readable
// (the driver's pauses are cut short and no further step starts).
struct ProbeSetup {
  iqConfigMethod configure = nullptr;
  const iqPortOps* ops = nullptr;
  std::vector<int> stopDescriptors;
};

// Probes the port at `path`: first whether it may be used at all (held by another program,
// permissions, no terminal), then the driver's configuration at 9600 and its Enable at each
// rate of `rates` other than 9600, in order, until one passes. The driver's messages (and the
// host's) are kept in the result, not logged. Closes the port and releases the driver's state.
ProbeResult probePort(const std::string& path, const std::vector<int>& rates,
                      const ProbeSetup& setup, const ProbeProgress& progress);

// The result for a built-in port that was listed and left alone.
ProbeResult notProbed(const std::string& path);

}  // namespace spcball::tools

#endif  // TOOLS_DETECT_PORT_PROBE_H_
