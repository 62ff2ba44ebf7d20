// `spcball detect` without a device: where ports are looked for, what a probe concludes from
// what the driver met on the line (a stand-in driver on scripted port operations, so no real
// pause is made), and the report it gives.
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/services.h"
#include "host/temporary_path.h"
#include "tools/detect/detect_report.h"
#include "tools/detect/port_candidates.h"
#include "tools/detect/port_probe.h"

namespace spcball::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// Builds a throwaway device folder whose names each settle one question: ttyUSB10 against ttyUSB2
// shows numeric rather than alphabetical order, ttyS1 is a built-in name with no port behind it,
// and tty0 must not be offered at all.
class DeviceFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so the pattern must be a mutable string,
    // and root_ may be taken only after the call.
    std::string path = host::temporaryPattern("spcball-dev");
    ASSERT_NE(mkdtemp(path.data()), nullptr);
    root_ = path;
    for (const char* name :
         {"ttyUSB1", "ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "ttyS1", "ttyS2", "tty0"}) {
      std::ofstream(root_ / name) << "";
    }
    fs::create_directories(root_ / "serial" / "by-id");
    // The target is relative to by-id itself: two levels up is root_, so the link and ttyUSB1 are
    // one port under two names.
    fs::create_symlink("../../ttyUSB1", root_ / "serial" / "by-id" / "usb-FTDI_FT232R-if00");
    sources_.devices = root_.string();
    // Stands in for asking the system about built-in ports, which empty files could not answer:
    // all exist except ttyS1.
    sources_.builtInPortPresent = [](const std::string& path) { return !path.ends_with("ttyS1"); };
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string at(const std::string& name) const { return (root_ / name).string(); }

  fs::path root_;
  PortSources sources_;
};

// Reduces each candidate to its file name plus marks, so that one string shows order, kind and
// whether it will be probed. Only the last part of the path is kept, so a port offered through its
// by-id link appears under the link's name.
std::vector<std::string> describe(const std::vector<PortCandidate>& candidates) {
  std::vector<std::string> lines;
  for (const PortCandidate& candidate : candidates) {
    lines.push_back(fs::path(candidate.path).filename().string() +
                    (candidate.builtIn ? " built-in" : "") + (candidate.probe ? "" : " listed"));
  }
  return lines;
}

TEST_F(DeviceFolder, AdaptersFirstUnderTheirStableNamesBuiltInPortsListedOnly) {
  // ttyUSB1 appears once, under its by-id name. ttyS1 is dropped because the source denies it, and
  // the remaining built-in ports are marked as not to be probed.
  EXPECT_THAT(describe(findPortCandidates({}, false, sources_)),
              ElementsAre("usb-FTDI_FT232R-if00", "ttyUSB2", "ttyUSB10", "ttyACM0",
                          "ttyS0 built-in listed", "ttyS2 built-in listed"));
  // Asking for all ports changes neither the set nor the order; it only turns probing on for the
  // built-in ones.
  EXPECT_THAT(describe(findPortCandidates({}, true, sources_)),
              ElementsAre("usb-FTDI_FT232R-if00", "ttyUSB2", "ttyUSB10", "ttyACM0",
                          "ttyS0 built-in", "ttyS2 built-in"));
}

TEST_F(DeviceFolder, NamedPortsAloneEachOnceWhateverTheyAre) {
  // ttyUSB1 resolves to the link named before it and is dropped, so the first spelling wins. ttyS1
  // and /nowhere stay although one is reported absent and the other does not exist: a port the
  // user names is not filtered.
  EXPECT_THAT(describe(findPortCandidates(
                  {at("ttyS1"), at("serial/by-id/usb-FTDI_FT232R-if00"), at("ttyUSB1"), "/nowhere"},
                  false, sources_)),
              ElementsAre("ttyS1", "usb-FTDI_FT232R-if00", "nowhere"));
}

// A stand-in for the driver and the line: the driver's configuration and Enable take the port
// through the steps of a reset handshake and pass when the reply names a Spaceball; the line
// answers a reset with the reply the test gives for the rate the port was set to.
struct Line {
  std::map<int, std::string> replies;  // by rate; no entry: silence
  // When false, lineOpen fails and leaves a message for the probe to pick up.
  bool opens = true;
  // The rate last applied through lineControl; it selects the entry in replies.
  int rate = 0;
  // Set by a write and cleared by the next read, so one reset yields at most one reply.
  bool replyDue = false;
};
// The port operations receive only an iqPort, so they reach the scripted line through this
// pointer. A test must set it before probing and keep the Line alive until the probe returns.
Line* gLine = nullptr;

extern "C" {
static int32_t lineOpen(iqPort* port) {
  if (!gLine->opens) {
    // The "host: " prefix matters: the failed-open case expects the rest of this text in the
    // detail, but not the prefix.
    ErrorF("host: cannot open %s: the test says no\n", port->name);
    return 1;
  }
  // Not a real descriptor. It only has to differ from -1, which standInEnable takes to mean
  // closed; no operation here uses it.
  port->fd = 99;
  return 0;
}
static int32_t lineClose(iqPort* port) {
  port->fd = -1;
  return 0;
}
static int32_t lineControl(iqPort*, int32_t code, void* argument) {
  if (code == IQ_PORT_APPLY_SETTINGS) {
    // Settings look like "8N1,9600": skipping the four characters "8N1," leaves atoi at the rate.
    // Other control codes succeed without effect.
    gLine->rate = std::atoi(static_cast<const char*>(argument) + 4);
  }
  return 0;
}
static int32_t lineReserved(iqPort*) {
  return 1;
}
// Silence is a successful read of length 0, not an error. The incoming length is not consulted, so
// a scripted reply has to fit the handshake's 1023 bytes.
static int32_t lineRead(iqPort*, int32_t* length, void* buffer) {
  std::string reply;
  if (gLine->replyDue && gLine->replies.contains(gLine->rate)) {
    reply = gLine->replies.at(gLine->rate);
  }
  gLine->replyDue = false;
  reply.copy(static_cast<char*>(buffer), reply.size());
  *length = static_cast<int32_t>(reply.size());
  return 0;
}
// The text written is not looked at: any write counts as a reset and makes a reply due.
static int32_t lineWrite(iqPort*, int32_t*, const void*) {
  gLine->replyDue = true;
  return 0;
}

// Drains the line, sends the reset, then judges the reply. Both configuration and Enable end here,
// so they pass or fail by the same test, each at the rate applied just before.
static int32_t standInHandshake(iqDevice* device) {
  const iqPortOps& ops = *device->port->ops;
  ops.PortControl(device->port, IQ_PORT_HANDSHAKE, nullptr);
  char buffer[1024] = {};
  int32_t length = 1023;
  ops.PortRead(device->port, &length, buffer);
  ops.PortWrite(device->port, &length, "\r@RESET\r");
  // The first read replaced length with the number of bytes it got, so the capacity has to be set
  // again.
  length = 1023;
  ops.PortRead(device->port, &length, buffer);
  // The view is bounded by length and not by a terminating zero, because a scripted reply may
  // contain zero bytes. An empty reply contains no match and fails too.
  if (std::string_view(buffer, static_cast<std::size_t>(length)).find("Spaceball") ==
      std::string_view::npos) {
    // Silence and foreign bytes give the same message and status, so the probe cannot tell
    // kNoAnswer from kNotASpaceball by the driver's result alone.
    ErrorF("SPCBALL: Spaceball is not responding.\n");
    return 1;
  }
  ops.PortControl(device->port, IQ_PORT_HANDSHAKE, nullptr);
  return 0;
}
// Opens the port only if it is closed, then applies the port's own settings. This is how a rate
// other than 9600 reaches the line.
static int32_t standInEnable(iqDevice* device) {
  if (device->port->fd == -1 && device->port->ops->PortOpen(device->port) != 0) {
    return 1;
  }
  device->port->ops->PortControl(device->port, IQ_PORT_APPLY_SETTINGS,
                                 const_cast<char*>(device->port->settings));
  return standInHandshake(device);
}
static int32_t standInDisable(iqDevice* device) {
  return device->port->ops->PortClose(device->port);
}
// Checks the device at 9600 whatever rates were asked for, which is why 9600 heads every list of
// tried rates below.
static int32_t standInConfig(iqDevice* device, iqEventCallback) {
  if (device->port->ops->PortOpen(device->port) != 0) {
    return 1;
  }
  // Set before the handshake, so the device can still be enabled at another rate after the check
  // at 9600 has failed.
  device->Enable = standInEnable;
  device->Disable = standInDisable;
  char settings[] = "8N1,9600";
  device->port->ops->PortControl(device->port, IQ_PORT_APPLY_SETTINGS, settings);
  const int32_t result = standInHandshake(device);
  // Closed on success and failure alike, so a later Enable finds fd at -1 and opens the port
  // itself.
  device->port->ops->PortClose(device->port);
  return result;
}
}

// The initializers are positional: their order must follow the members of iqPortOps.
const iqPortOps kLineOps{lineOpen,     lineClose, lineControl, lineReserved,
                         lineReserved, lineRead,  lineWrite};

// Two packets, each between carriage returns. The handshake looks for "Spaceball", which only the
// first contains; the probe is expected to return both as lines without the carriage returns.
const std::string kBanner =
    "\r@1 Spaceball alive and well after a reset.\r@2 Firmware version 2.63 created on "
    "14-Mar-1994.\r";

// A terminal for the probe's first look at the port; the stand-in does the rest.
class Terminal {
 public:
  // Both ends stay open for the object's lifetime, so the terminal whose name is in path_ does not
  // hang up or disappear during a probe.
  Terminal() {
    char name[128];
    EXPECT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
  }
  ~Terminal() {
    close(slave_);
    close(master_);
  }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// One scripted line and what the probe must make of it. rates is what the caller asks for, tried
// what must really be attempted, in order; rate stays empty unless a Spaceball is found.
struct ProbeCase {
  const char* situation;
  std::vector<std::pair<int, std::string>> replies;  // by rate; none: silence
  bool opens;
  std::vector<int> rates;
  ProbeOutcome outcome;
  std::vector<int> tried;
  std::optional<int> rate;
  std::vector<std::string> detailSays;
  std::vector<std::string> detailNeverSays;
};

// With a Spaceball at 4800 and the default rates, configuration fails at 9600, bring-up fails at
// 1200 and 2400, and 4800 ends the search, so 19200 is not tried. Asking for 19200, 9600, 4800
// gives 9600, 19200, 4800: the check at 9600 comes first and is not repeated.
TEST(ProbePort, TriesTheRatesInOrderAndJudgesWhatCameBack) {
  const std::vector<int> defaults = kDefaultProbeRates;
  const std::vector<ProbeCase> cases = {
      {"a Spaceball at 9600",
       {{9600, kBanner}},
       true,
       defaults,
       ProbeOutcome::kFound,
       {9600},
       9600,
       {},
       {}},
      {"a Spaceball at 4800",
       {{4800, kBanner}},
       true,
       defaults,
       ProbeOutcome::kFound,
       {9600, 1200, 2400, 4800},
       4800,
       {},
       {}},
      {"9600 among the rates is not tried twice",
       {{4800, kBanner}},
       true,
       {19200, 9600, 4800},
       ProbeOutcome::kFound,
       {9600, 19200, 4800},
       4800,
       {},
       {}},
      {"silence at every rate",
       {},
       true,
       defaults,
       ProbeOutcome::kNoAnswer,
       {9600, 1200, 2400, 4800, 19200},
       std::nullopt,
       {"no answer at 9600, 1200, 2400, 4800 and 19200 bit/s", "switched on"},
       {"Not tried"}},
      {"a Spaceball at a rate not asked for",
       {{9600, std::string("\x80\x00\x9e", 3)}, {4800, kBanner}},
       true,
       {9600},
       ProbeOutcome::kNotASpaceball,
       {9600},
       std::nullopt,
       {"bytes came back at 9600 bit/s, none of them a Spaceball's reply",
        "Not tried: 1200, 2400, 4800 and 19200 bit/s (--rates 1200,2400,4800,19200)"},
       {}},
      {"a port the driver cannot open",
       {},
       false,
       defaults,
       ProbeOutcome::kFailed,
       {9600},
       std::nullopt,
       {"the test says no"},
       {"host: "}},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.situation);
    Terminal terminal;
    Line line;
    line.replies.insert(c.replies.begin(), c.replies.end());
    line.opens = c.opens;
    gLine = &line;
    std::vector<std::string> steps;
    ProbeSetup setup;
    setup.configure = standInConfig;
    setup.ops = &kLineOps;
    const ProbeResult result =
        probePort(terminal.path(), c.rates, setup, [&](const ProbeStep& step) {
          // Joins a step into text such as "bring-up 4800 found", the form compared below.
          steps.push_back(std::string(step.name) + " " + std::to_string(step.rate) + " " +
                          std::string(step.result));
        });
    EXPECT_EQ(result.path, terminal.path());
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.ratesTried, c.tried);
    EXPECT_EQ(result.rate, c.rate);
    // Each rate tried is reported as exactly one step, even when the port could not be opened.
    EXPECT_EQ(steps.size(), c.tried.size());
    for (const std::string& part : c.detailSays) {
      EXPECT_THAT(result.detail, HasSubstr(part));
    }
    for (const std::string& part : c.detailNeverSays) {
      EXPECT_THAT(result.detail, Not(HasSubstr(part)));
    }
    if (c.outcome == ProbeOutcome::kFound) {
      EXPECT_THAT(result.replyLines, ElementsAre("@1 Spaceball alive and well after a reset.",
                                                 "@2 Firmware version 2.63 created on "
                                                 "14-Mar-1994."));
      // A single tried rate means the configuration itself found the device at 9600; after that,
      // success can only come from a bring-up at a later rate.
      EXPECT_EQ(steps.back(), (c.tried.size() == 1 ? "configuration " : "bring-up ") +
                                  std::to_string(*c.rate) + " found");
    }
    // The Line belongs to this pass of the loop, so the pointer must not outlive it.
    gLine = nullptr;
  }
}

TEST(ProbePort, KeepsThePortsMessagesAndLooksNoFurtherThanThePortAllows) {
  Terminal terminal;
  Line line;
  gLine = &line;
  ProbeSetup setup;
  setup.configure = standInConfig;
  setup.ops = &kLineOps;
  std::string logged;
  // Watches the normal log during the probe: the driver's messages must end up in the result and
  // not also here.
  host::setLogSink([&](std::string_view text) { logged += text; });
  const ProbeResult silent = probePort(terminal.path(), {4800}, setup, {});
  // The sink refers to the local string, so it is removed before that goes out of scope.
  host::setLogSink({});
  // One message comes from the configuration at 9600 and one from the bring-up at 4800, the only
  // rate asked for.
  EXPECT_EQ(silent.messages,
            "SPCBALL: Spaceball is not responding.\nSPCBALL: Spaceball is not responding.\n");
  EXPECT_EQ(logged, "");

  // /dev/null exists and opens but is no terminal, so the probe must stop before it tries a rate.
  const ProbeResult file = probePort("/dev/null", {4800}, setup, {});
  EXPECT_EQ(file.outcome, ProbeOutcome::kNotAPort);
  EXPECT_TRUE(file.ratesTried.empty());
  EXPECT_EQ(probePort("/dev/spcball-none", {4800}, setup, {}).outcome, ProbeOutcome::kMissing);
  gLine = nullptr;
}

// Gives a result with the fixed path /dev/ttyUSB0; tests that need to tell ports apart set another
// path.
ProbeResult resultOf(ProbeOutcome outcome, const std::string& detail = "") {
  ProbeResult result;
  result.path = "/dev/ttyUSB0";
  result.outcome = outcome;
  result.detail = detail;
  return result;
}

TEST(DetectReport, EachOutcomeAndWhatToRunNext) {
  ProbeResult found = resultOf(ProbeOutcome::kFound);
  found.path = "/dev/serial/by-id/usb-FTDI-if00";
  found.rate = 4800;
  found.ratesTried = {9600, 1200, 2400, 4800};
  found.replyLines = {"@2 Firmware version 2.63 created on 14-Mar-1994."};
  // Shown as "9.0 s": the report rounds to a tenth of a second.
  found.elapsed = std::chrono::milliseconds(9012);
  ProbeResult strange = resultOf(ProbeOutcome::kNotASpaceball, "bytes came back at 9600 bit/s");
  // Longer than the report shows: 60 bytes are cut to the first 48, followed by "..." and the full
  // count.
  strange.replies = {{9600, std::vector<std::uint8_t>(60, 0x80)}};
  ProbeResult busy = resultOf(ProbeOutcome::kBusy, "in use by minicom (pid 7)");
  busy.hold = host::PortHold{host::HoldKind::kFileLock, host::PortHolder{7, "minicom"}, {}};

  const std::string report =
      textReport({found, strange, busy}, false, "/home/ada/.config/spcball/config.toml");
  EXPECT_THAT(report,
              HasSubstr("/dev/serial/by-id/usb-FTDI-if00: Spaceball found at 4800 bit/s (after "
                        "9.0 s); it says:\n    @2 Firmware version 2.63 created on "
                        "14-Mar-1994.\n"));
  std::string shownStart;
  for (int byte = 0; byte < 48; ++byte) {
    shownStart += "\\x80";
  }
  EXPECT_THAT(report, HasSubstr("/dev/ttyUSB0: not a Spaceball: bytes came back at 9600 bit/s\n"
                                "    at 9600 bit/s: \"" +
                                shownStart + "...\" (60 bytes)\n"));
  EXPECT_THAT(report, HasSubstr("/dev/ttyUSB0: busy: in use by minicom (pid 7)\n"));
  // Found only at a rate the driver does not bring devices up at: no command that would fail.
  EXPECT_THAT(report, HasSubstr("14-Mar-1994.\n    spcball brings a Spaceball up only at 9600 "
                                "bit/s (the driver checks it at 9600 before it sets another "
                                "rate), so this one, at 4800, cannot be used: set it (or its "
                                "adapter) to 9600.\n"));
  EXPECT_TRUE(report.ends_with(
      "\nA Spaceball answers on /dev/serial/by-id/usb-FTDI-if00 at 4800 bit/s, but spcball "
      "brings Spaceballs up only at 9600 bit/s: set the device (or its adapter) to 9600, then "
      "run spcball detect again.\n"));
  // The same device, now at 9600. It is listed after the one at 4800, yet the advice must name it,
  // since it is the one the driver can bring up.
  ProbeResult usable = found;
  usable.rate = 9600;
  usable.path = "/dev/ttyUSB1";
  // The command as the user ran it, so that the next one runs as written.
  EXPECT_TRUE(textReport({found, usable}, false, "/home/ada/.config/spcball/config.toml",
                         "build/tools/spcball")
                  .ends_with("\nNext: build/tools/spcball monitor --device /dev/ttyUSB1 --rate "
                             "9600, or for every command, in "
                             "/home/ada/.config/spcball/config.toml: device = \"/dev/ttyUSB1\" "
                             "and rate = 9600\n"));

  // Pairs the outcomes of a run with the advice that must close it, starting with no ports at all.
  // The last entry shows that a silent adapter beside an unprobed built-in port leads to
  // suggesting --all.
  const struct {
    std::vector<ProbeResult> results;
    std::string says;
  } endings[] = {
      {{}, "No serial port found: plug the Spaceball's USB-serial adapter in"},
      {{busy}, "No Spaceball found. Stop the program that holds a port"},
      {{resultOf(ProbeOutcome::kNoAnswer)}, "try the rates not tried yet (--rates)"},
      {{resultOf(ProbeOutcome::kNoPermission)}, "Get access to the ports as said above"},
      {{resultOf(ProbeOutcome::kMissing), resultOf(ProbeOutcome::kNotAPort)},
       "Check the port's name"},
      {{resultOf(ProbeOutcome::kNotProbed)},
       "No USB-serial adapter found, and the built-in ports were not probed"},
      {{resultOf(ProbeOutcome::kNoAnswer), resultOf(ProbeOutcome::kNotProbed)},
       "Built-in ports were not probed: add --all to probe them too"},
  };
  for (const auto& ending : endings) {
    EXPECT_THAT(nextStep(ending.results, "config.toml"), HasSubstr(ending.says));
  }
}

TEST(DetectReport, JsonHasOneObjectPerPortWithTheSameKeys) {
  ProbeResult found = resultOf(ProbeOutcome::kFound);
  found.rate = 4800;
  found.ratesTried = {9600, 4800};
  found.replyLines = {"@1 Spaceball alive and well after a reset."};
  ProbeResult strange = resultOf(ProbeOutcome::kNotASpaceball);
  // A zero, a printable character and a high byte: the JSON must keep "@" and write the others as
  // \x00 and \xff.
  strange.replies = {{9600, {0x00, '@', 0xFF}}};
  ProbeResult busy = resultOf(ProbeOutcome::kBusy);
  busy.hold = host::PortHold{host::HoldKind::kLockFile, host::PortHolder{7, "minicom"}, "LCK"};

  ProbeResult usable = found;
  usable.rate = 9600;

  std::istringstream lines(
      jsonReport({found, strange, busy, resultOf(ProbeOutcome::kNotProbed), usable}));
  std::vector<nlohmann::json> objects;
  // The report is one JSON object per line, so each line has to parse by itself.
  for (std::string line; std::getline(lines, line);) {
    objects.push_back(nlohmann::json::parse(line));
  }
  // Stops the test here if an object is missing, because the checks below index up to objects[4].
  ASSERT_EQ(objects.size(), 5u);
  const std::vector<std::string> keys{
      "port",    "status", "usable", "reason",  "rate",           "rates_tried", "reply_lines",
      "replies", "holder", "detail", "seconds", "paused_seconds", "messages"};
  // Values that do not apply are null rather than left out, so a reader can rely on every key
  // whatever the outcome.
  for (const nlohmann::json& object : objects) {
    std::vector<std::string> seen;
    for (const auto& [key, value] : object.items()) {
      seen.push_back(key);
    }
    EXPECT_THAT(seen, ::testing::UnorderedElementsAreArray(keys));
  }
  EXPECT_EQ(objects[0]["status"], "found");
  EXPECT_EQ(objects[0]["rate"], 4800);
  // Found at a rate the driver cannot bring it up at: of no use, and why.
  EXPECT_EQ(objects[0]["usable"], false);
  EXPECT_THAT(objects[0]["reason"].get<std::string>(), HasSubstr("at 4800, cannot be used"));
  EXPECT_EQ(objects[4]["usable"], true);
  EXPECT_TRUE(objects[4]["reason"].is_null());
  EXPECT_EQ(objects[2]["usable"], false);
  // For a port that was not found to be a Spaceball, the reason is the probe's own detail.
  EXPECT_EQ(objects[2]["reason"], objects[2]["detail"]);
  EXPECT_EQ(objects[0]["rates_tried"], nlohmann::json({9600, 4800}));
  EXPECT_EQ(objects[1]["status"], "not-a-spaceball");
  EXPECT_TRUE(objects[1]["rate"].is_null());
  // In the raw string the doubled backslash is JSON's escape, so the expected value holds the four
  // characters \x00 and not a zero byte.
  EXPECT_EQ(objects[1]["replies"],
            nlohmann::json::parse(R"([{"rate":9600,"bytes":"\\x00@\\xff"}])"));
  EXPECT_EQ(objects[2]["holder"], nlohmann::json::parse(R"({"pid":7,"program":"minicom"})"));
  EXPECT_EQ(objects[3]["status"], "not-probed");
  EXPECT_TRUE(objects[3]["holder"].is_null());
}

}  // namespace
}  // namespace spcball::tools
