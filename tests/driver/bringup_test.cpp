/*
 * Checks how the driver brings the device up and down through its Config, Enable, Control and
 * Disable entry points, against a fake host instead of a real port. A test scripts what the port's
 * reads return, calls an entry point, and compares the recorded trace, pauses and log with what it
 * expects. The traces are compared whole and in order, so an added, dropped or moved port
 * operation fails a test. BringUpTest starts from an unconfigured device, while EnableTest
 * configures it first, because Config fills the slots the later calls go through.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "spcball/internal.h"
#include "tests/driver/fake_host.h"
#include "tests/driver/packets.h"

namespace spcball::testing {
namespace {

using Trace = std::vector<std::string>;

// The port operations of one handshake whose reply of `replySize` bytes was accepted.
Trace acceptedHandshake(std::size_t replySize) {
  // Of the three reads, the first comes before the reset is written and the second takes its
  // reply, the one entry that varies. The last finds nothing, as the script holds two reads.
  return {"PortControl 6",
          "PortRead 1023 -> 0",
          "PortWrite 0d 40 52 45 53 45 54 0d",
          "PortRead 1023 -> " + std::to_string(replySize),
          "PortWrite 0d 43 42 0d",
          "PortWrite 0d 4d 53 53 0d",
          "PortWrite 0d 50 01 0b 00 28 0d",
          "PortWrite 0d 46 54 00 0d",
          "PortWrite 0d 46 42 00 0d",
          "PortWrite 0d 46 52 00 0d",
          "PortRead 1023 -> 0",
          "PortControl 6"};
}

// With no reads scripted, the reply to the reset is empty and the handshake stops there: none of
// the later writes may follow.
const Trace kRejectedHandshake = {"PortControl 6", "PortRead 1023 -> 0",
                                  "PortWrite 0d 40 52 45 53 45 54 0d", "PortRead 1023 -> 0"};

// Joins the steps around a handshake with the handshake itself, so that a test spells out only
// what differs.
Trace concat(std::initializer_list<Trace> parts) {
  Trace all;
  for (const Trace& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

const std::size_t kBannerSize = spaceballBanner().bytes.size();

class BringUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetFakeHost();
    // Junk bytes and a count of 77 make the queue's state telling: a filled record must show a
    // length of 0, an untouched one still 77.
    std::memset(device.queue.data, 0x5A, sizeof device.queue.data);
    device.queue.count = 77;
  }
  // The empty read answers the one made before the reset; the banner has to come second to be
  // taken as the reply.
  void scriptAcceptedHandshake() { fakeHost().port.reads = {ScriptedRead{}, spaceballBanner()}; }
  void expectSlotsFilled() {
    EXPECT_EQ(device.device.configured, 1);
    EXPECT_EQ(device.device.Config, &spcballConfig);
    EXPECT_EQ(device.device.Enable, &spcballEnable);
    EXPECT_EQ(device.device.Disable, &spcballDisable);
    EXPECT_EQ(device.device.Control, &spcballControl);
    EXPECT_EQ(device.device.RawEvents, &spcballProcessRawEvents);
    EXPECT_EQ(device.device.PostEvent, recordingCallback());
    EXPECT_EQ(iqQueueLen(&device.queue), 0);
    EXPECT_EQ(device.queue.head, device.queue.data);
  }
  void expectRecordUntouched() {
    EXPECT_EQ(device.device.configured, 0);
    EXPECT_EQ(device.device.Enable, nullptr);
    EXPECT_EQ(device.device.PostEvent, nullptr);
    EXPECT_EQ(device.queue.count, 77) << "the queue is not emptied";
  }
  // Keeps the trace entries that begin with "Port" and drops the delays and option reads, so
  // comparisons built on it say nothing about where the pauses fall.
  std::vector<std::string> portOperations() const {
    std::vector<std::string> result;
    for (const std::string& entry : fakeHost().trace) {
      if (entry.rfind("Port", 0) == 0) {
        result.push_back(entry);
      }
    }
    return result;
  }
  FakeDevice device;
};

TEST_F(BringUpTest, ConfigChecksTheDeviceAndLeavesThePortClosed) {
  scriptAcceptedHandshake();
  // DominantAxisOnly is left out, so the expected filters below also show that an option not given
  // is off.
  fakeHost().options = {{"TransEnable", 1}, {"RotEnable", 1}};
  ASSERT_EQ(device.configure(), 0);

  EXPECT_EQ(portOperations(), concat({{"PortOpen", "PortControl 0 8N1,9600"},
                                      acceptedHandshake(kBannerSize),
                                      {"PortClose"}}));
  const std::vector<std::uint32_t> pauses = fakeHost().pauses();
  ASSERT_GE(pauses.size(), 3u);
  EXPECT_EQ(pauses[0], 1'500'000u);
  EXPECT_EQ(pauses[1], 250'000u);
  EXPECT_EQ(pauses[2], 250'000u);
  // The three pauses above make 2'000'000, which leaves 1'003'000 for the rest of the bring-up.
  EXPECT_EQ(fakeHost().totalPause(), 3'003'000u);
  // The options are read after the port has closed again.
  const Trace& trace = fakeHost().trace;
  EXPECT_EQ(
      Trace(trace.end() - 4, trace.end()),
      (Trace{"PortClose", "iqGetConfig spaceball DominantAxisOnly 2 0",
             "iqGetConfig spaceball TransEnable 2 0", "iqGetConfig spaceball RotEnable 2 0"}));

  expectSlotsFilled();
  EXPECT_EQ(device.port.fd, -1);
  ASSERT_NE(device.device.priv, nullptr);
  // The two enabled options set their filter bits and the other eight fields start at 0. Comparing
  // the bytes covers the whole struct at once.
  const SpcballPrivate expected{SPCBALL_TRANS_ENABLE | SPCBALL_ROT_ENABLE, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&device.state(), &expected, sizeof expected), 0);
  EXPECT_EQ(fakeHost().log, "");
}

TEST_F(BringUpTest, ConfigClosesAPortFoundOpenBeforeOpeningIt) {
  // Any descriptor but -1 counts as open here, so a close must come ahead of the open.
  device.port.fd = 3;
  scriptAcceptedHandshake();
  ASSERT_EQ(device.configure(), 0);
  EXPECT_EQ(Trace(fakeHost().trace.begin(), fakeHost().trace.begin() + 3),
            (Trace{"PortClose", "PortOpen", "iqDelay 1500000"}));
}

// One way for Config to fail and what it leaves behind. `arrange` breaks the fake host or the
// device just before the call.
struct ConfigFailure {
  const char* label;
  // googletest finds this by argument lookup and names a failing case by its label instead of
  // dumping its bytes.
  friend void PrintTo(const ConfigFailure& failure, std::ostream* out) { *out << failure.label; }
  std::function<void(FakeDevice&)> arrange;
  Trace portOperations;
  std::uint64_t totalPause;
  std::string log;
  bool recordFilled;  // slots, `configured` and the queue set up before the failure
  bool optionsRead = false;
};

class ConfigFailureTest : public BringUpTest,
                          public ::testing::WithParamInterface<ConfigFailure> {};

TEST_P(ConfigFailureTest, FailsWithItsMessageAndLeavesThePortClosed) {
  const ConfigFailure& failure = GetParam();
  // Gives priv a value that can be told from null afterwards. This malloc is wrapped too, so it
  // must run before `arrange`, which may make the next allocation fail and means the driver's.
  void* const earlierState = std::malloc(1);
  device.device.priv = earlierState;
  failure.arrange(device);

  EXPECT_EQ(spcballConfig(&device.device, recordingCallback()), 1);

  EXPECT_EQ(portOperations(), failure.portOperations);
  EXPECT_EQ(fakeHost().totalPause(), failure.totalPause);
  EXPECT_EQ(fakeHost().log, failure.log);
  EXPECT_EQ(device.port.fd, -1);
  // Config asks for three options or, when it fails before that step, for none.
  EXPECT_EQ(fakeHost().entries("iqGetConfig").size(), failure.optionsRead ? 3u : 0u);
  // Once the record is filled, priv must be null and the driver has not freed the old block, so
  // the test does. Otherwise the record still holds the block and it must not be freed here.
  if (failure.recordFilled) {
    expectSlotsFilled();
    EXPECT_EQ(device.device.priv, nullptr);
    std::free(earlierState);
  } else {
    expectRecordUntouched();
    EXPECT_EQ(device.device.priv, earlierState) << "the record keeps what it held";
  }
}

// The rows go further into the bring-up as they go down, and the total pause grows with them: 0,
// 0, 1'750'000, 2'503'000, 3'003'000. The record is filled from the point where the open succeeds.
// HandshakeFails arranges nothing, because a port without scripted reads already gives no reply.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ConfigFailureTest,
    ::testing::Values(
        ConfigFailure{"OpenFails",
                      [](FakeDevice&) { fakeHost().port.failOpen = true; },
                      {"PortOpen"},
                      0,
                      "SPCBALL: Failed to Open Spaceball device \n",
                      false},
        ConfigFailure{"NoPortName",
                      [](FakeDevice& d) { d.port.name = nullptr; },
                      {},
                      0,
                      "SPCBALL: Failed to Open Spaceball device \n",
                      false},
        ConfigFailure{"RateRefused",
                      [](FakeDevice&) { fakeHost().port.openLeavesPortClosed = true; },
                      {"PortOpen"},
                      1'750'000,
                      "SPCBALL: Control access on Disabled Device \n",
                      true},
        ConfigFailure{
            "HandshakeFails", [](FakeDevice&) {},
            concat({{"PortOpen", "PortControl 0 8N1,9600"}, kRejectedHandshake, {"PortClose"}}),
            2'503'000, "SPCBALL: Spaceball is not responding.\n", true},
        ConfigFailure{"AllocationFails",
                      [](FakeDevice&) {
                        // The handshake has to be accepted, or Config would fail before it reaches
                        // its allocation. The pauses then add up to the same total as in a
                        // successful run.
                        fakeHost().port.reads = {ScriptedRead{}, spaceballBanner()};
                        failNextAllocation();
                      },
                      concat({{"PortOpen", "PortControl 0 8N1,9600"},
                              acceptedHandshake(kBannerSize),
                              {"PortClose"}}),
                      3'003'000, "SPCBALL: spcballConfig: Memory allocation failed\n", true, true}),
    [](const ::testing::TestParamInfo<ConfigFailure>& info) { return info.param.label; });

TEST_F(BringUpTest, ConfigDebugMessages) {
  ddxDebug = 1;
  fakeHost().options = {{"DominantAxisOnly", 1}, {"RotEnable", 1}};
  scriptAcceptedHandshake();
  ASSERT_EQ(device.configure(), 0);
  const std::vector<std::uint8_t> banner = spaceballBanner().bytes;
  // The driver's dump gives the size and then each byte in hex followed by a comma and a space,
  // the last one included.
  std::string dump = "Size=" + std::to_string(banner.size()) + ": ";
  for (std::uint8_t byte : banner) {
    dump += hexBytes(&byte, 1) + ", ";
  }
  // DominantAxisOnly and RotEnable together make the filters 0x00000005.
  EXPECT_EQ(fakeHost().log,
            "SPCBALL: CONFIG called\nSPCBALL: RESET\n" + dump + "\nSPCBALL: filters: 0x00000005\n");

  // The same refusal as in the RateRefused case, now with debugging on, which adds the first and
  // last lines to the log.
  resetFakeHost();
  ddxDebug = 1;
  fakeHost().port.openLeavesPortClosed = true;
  EXPECT_EQ(device.configure(), 1);
  EXPECT_EQ(fakeHost().log,
            "SPCBALL: CONFIG called\n"
            "SPCBALL: Control access on Disabled Device \n"
            "SPCBALL: Couldn't set Device rate.\n");
}

// Each option turns on what it names, and any value but 0 is on.
TEST_F(BringUpTest, EachOptionFiltersWhatThePostedMotionCarries) {
  struct Case {
    std::map<std::string, std::int32_t> options;
    SpcballEvent event;
  };
  // The packet fed below is (100, -200, 150, 400, 500, 600). The dominant axis is picked by
  // magnitude and separately for translation and rotation: -200 wins the first three and 600 the
  // last three. In the third case RotEnable is missing, so the rotations are 0 even so. The values
  // -1 and 2 stand for "any value but 0".
  const Case cases[] = {
      {{{"TransEnable", 1}}, eventOf(100, -200, 150, 0, 0, 0, 0)},
      {{{"RotEnable", 1}}, eventOf(0, 0, 0, 400, 500, 600, 0)},
      {{{"DominantAxisOnly", 1}, {"TransEnable", 1}}, eventOf(0, -200, 0, 0, 0, 0, 0)},
      {{{"DominantAxisOnly", -1}, {"TransEnable", 2}, {"RotEnable", 1}},
       eventOf(0, -200, 0, 0, 0, 600, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    resetFakeHost();
    fakeHost().options = c.options;
    scriptAcceptedHandshake();
    ASSERT_EQ(device.configure(), 0);
    device.feed(motionPacket(100, -200, 150, 400, 500, 600));
    // Comparing the whole list also checks that one packet posts exactly one event.
    EXPECT_EQ(postedEvents(), std::vector{c.event});
  }
}

class EnableTest : public BringUpTest {
 protected:
  void SetUp() override {
    BringUpTest::SetUp();
    device.configureQuietly(0);
  }
};

TEST_F(EnableTest, OpensSetsTheRateAndResets) {
  scriptAcceptedHandshake();
  ASSERT_EQ(device.device.Enable(&device.device), 0);
  // Unlike Config, Enable ends without a PortClose and leaves the port open for use.
  EXPECT_EQ(portOperations(),
            concat({{"PortOpen", "PortControl 0 8N1,9600"}, acceptedHandshake(kBannerSize)}));
  EXPECT_EQ(fakeHost().pauses().front(), 1'500'000u);
  // This is 500'000 less than the total for Config.
  EXPECT_EQ(fakeHost().totalPause(), 2'503'000u);
  EXPECT_EQ(device.port.fd, 7);
  EXPECT_EQ(fakeHost().log, "");
}

TEST_F(EnableTest, UsesAnOpenPortAsItIs) {
  device.port.fd = 4;
  scriptAcceptedHandshake();
  ASSERT_EQ(device.device.Enable(&device.device), 0);
  EXPECT_EQ(portOperations(), concat({{"PortControl 0 8N1,9600"}, acceptedHandshake(kBannerSize)}));
  // The total is the same as when Enable opens the port itself, so finding it open saves no pause.
  EXPECT_EQ(fakeHost().totalPause(), 2'503'000u);
}

// Enable's failures must leave priv alone. A failed handshake leaves the port open, where Config
// closes it.
TEST_F(EnableTest, Failures) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::uint64_t totalPause;
    std::string log;
    bool portOpen;
  };
  const Case cases[] = {
      {"open fails", [] { fakeHost().port.failOpen = true; }, 0,
       "SPCBALL: Failed to Enable Spaceball device. \n", false},
      {"no port name", [this] { device.port.name = nullptr; }, 0,
       "SPCBALL: Failed to Enable Spaceball device. \n", false},
      {"rate refused", [] { fakeHost().port.openLeavesPortClosed = true; }, 1'500'000,
       "SPCBALL: Control access on Disabled Device \n", false},
      {"handshake fails", [] {}, 2'003'000, "SPCBALL: Spaceball is not responding.\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    resetFakeHost();
    // The cases share one device, so the port is closed again before each; the last case, for one,
    // leaves it open.
    device.port.fd = -1;
    c.arrange();
    void* const state = device.device.priv;
    EXPECT_EQ(device.device.Enable(&device.device), 1);
    EXPECT_EQ(fakeHost().totalPause(), c.totalPause);
    EXPECT_EQ(fakeHost().log, c.log);
    EXPECT_EQ(device.port.fd != -1, c.portOpen);
    EXPECT_EQ(device.device.priv, state);
    // Undoes the "no port name" case, which would otherwise make the later ones fail at the open.
    device.port.name = "/dev/ttyS0";
  }
}

struct SettingsCase {
  const char* settings;
  int rate;
};

// The rates taken from the text are 19200, 9600, 4800, 2400 and 1200; anything else, a missing
// text or an overflowing number included, gives 1200. Leading spaces, a plus sign and trailing
// words do no harm. What stands before the number is not used: "7E2,4800" still sets 8N1. In
// "8N12,4800" the fifth character is the comma, so no number is found there.
TEST_F(EnableTest, TakesTheRateFromTheSettingsText) {
  const SettingsCase cases[] = {
      {"8N1,19200", 19200},
      {"8N1,2400", 2400},
      {"8N1,4800", 4800},
      {"8N1,9600", 9600},
      {"7E2,4800", 4800},
      {"8N1,1200", 1200},
      {"8N1,300", 1200},
      {"8N1,0", 1200},
      {"8N1,-9600", 1200},
      {"8N1,38400", 1200},
      {"8N1,", 1200},
      {"8N1", 1200},
      {"", 1200},
      {"8N1,   2400", 2400},
      {"8N1,+4800", 4800},
      {"8N1,19200 baud", 19200},
      {"8N1,fast", 1200},
      {"8N1,99999999999999999999", 1200},
      // The number starts at the fifth character, wherever a comma stands.
      {"8N12,4800", 1200},
      {"7E1 ,2400", 1200},
      {nullptr, 1200},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.settings == nullptr ? "(none)" : c.settings);
    resetFakeHost();
    device.port.fd = -1;
    device.port.settings = c.settings;
    scriptAcceptedHandshake();
    ASSERT_EQ(device.device.Enable(&device.device), 0);
    // The whole list is compared, so the rate must be set exactly once for each text.
    EXPECT_EQ(fakeHost().entries("PortControl 0"),
              Trace{"PortControl 0 8N1," + std::to_string(c.rate)});
  }
}

// The closed port is noticed before the request is looked at: even with debugging on, an unknown
// code logs only the refusal, and `apply` of 0 is refused as well.
TEST_F(EnableTest, ControlOnAClosedPortIsRefusedWhateverTheRequest) {
  for (std::uint16_t code : {0, 1, 2, 65535}) {
    for (std::int32_t apply : {0, 1}) {
      resetFakeHost();
      ddxDebug = 1;
      const iqControl request{code, 9600};
      EXPECT_EQ(device.device.Control(&device.device, apply, &request), 1);
      EXPECT_EQ(fakeHost().log, "SPCBALL: Control access on Disabled Device \n");
      EXPECT_TRUE(fakeHost().trace.empty());
    }
  }
}

TEST_F(EnableTest, ControlOnAnOpenPort) {
  struct Case {
    std::uint16_t code;
    std::int32_t apply;
    std::int32_t value;
    std::int32_t result;
    Trace trace;
    std::string debugLog;
  };
  // A rate goes to the port as given, with no check against the known ones, down to the lowest
  // 32-bit value. With `apply` at 0 the rate request succeeds without touching the port. The
  // resolution request also succeeds but does nothing, while unknown codes return 1.
  const Case cases[] = {
      {IQ_DEVICE_RESOLUTION, 1, 100, 0, {}, "SPCBALL: IQ_DEVICE_RESOLUTION unsupported\n"},
      {IQ_DEVICE_RATE, 1, 4800, 0, {"PortControl 0 8N1,4800"}, ""},
      {IQ_DEVICE_RATE, 1, 31337, 0, {"PortControl 0 8N1,31337"}, ""},
      {IQ_DEVICE_RATE, 1, -2147483647 - 1, 0, {"PortControl 0 8N1,-2147483648"}, ""},
      {IQ_DEVICE_RATE, 0, 4800, 0, {}, ""},
      {2, 1, 0, 1, {}, "SPCBALL: unhandled Control() 2\n"},
      {65535, 1, 0, 1, {}, "SPCBALL: unhandled Control() 65535\n"},
  };
  device.port.fd = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Debugging may change only the log, so the result and the trace must be the same in both
    // runs.
    for (std::int32_t debug : {0, 1}) {
      resetFakeHost();
      ddxDebug = debug;
      const iqControl request{c.code, c.value};
      EXPECT_EQ(device.device.Control(&device.device, c.apply, &request), c.result);
      EXPECT_EQ(fakeHost().trace, c.trace);
      EXPECT_EQ(fakeHost().log, debug != 0 ? c.debugLog : "");
    }
  }
}

// Enable asks for its rate through the record's own Control slot, so a host that wraps the slot
// sees every rate request.
const iqDevice* controlledDevice = nullptr;
std::vector<iqControl> controlRequests;
// The slot is a plain function pointer and cannot carry state, so the calls are noted in globals.
// The request is copied because the pointer need not outlive the call, and returning 0 lets Enable
// go on to the handshake.
int32_t recordingControl(iqDevice* device, int32_t apply, const iqControl* request) {
  controlledDevice = device;
  controlRequests.push_back(*request);
  EXPECT_EQ(apply, 1);
  return 0;
}

TEST_F(EnableTest, SetsTheRateThroughTheControlSlot) {
  device.port.settings = "8N1,4800";
  device.device.Control = recordingControl;
  // The globals outlive a single test, so requests left from an earlier run are cleared first.
  controlRequests.clear();
  scriptAcceptedHandshake();
  ASSERT_EQ(device.device.Enable(&device.device), 0);
  EXPECT_EQ(controlledDevice, &device.device);
  ASSERT_EQ(controlRequests.size(), 1u);
  EXPECT_EQ(controlRequests[0].code, IQ_DEVICE_RATE);
  EXPECT_EQ(controlRequests[0].value, 4800);
  EXPECT_TRUE(fakeHost().entries("PortControl 0").empty()) << "the slot, not the port, sets it";
}

// Bytes that wait in the queue when the device is disabled are still there when it comes back.
TEST_F(EnableTest, DisableAndEnableKeepTheQueuedBytes) {
  const Bytes packet = buttonPacket(0x01, 0x02);
  // Holding back the last byte leaves an incomplete packet waiting in the queue.
  ASSERT_EQ(device.feed(Bytes(packet.begin(), packet.end() - 1)), 0);
  ASSERT_EQ(device.device.Disable(&device.device), 0);
  scriptAcceptedHandshake();
  ASSERT_EQ(device.device.Enable(&device.device), 0);
  EXPECT_EQ(iqQueueLen(&device.queue), static_cast<std::int32_t>(packet.size() - 1));
  // This byte completes the packet only if the earlier ones survived both calls in order;
  // otherwise the expected event would not come.
  ASSERT_EQ(device.feed({packet.back()}), 0);
  EXPECT_EQ(postedEvents(), std::vector{eventOf(0, 0, 0, 0, 0, 0, 130)});
}

TEST_F(EnableTest, DisableClosesEvenAClosedPort) {
  for (std::int32_t fd : {6, -1}) {
    resetFakeHost();
    device.port.fd = fd;
    EXPECT_EQ(device.device.Disable(&device.device), 0);
    // Disable does not look at the descriptor first: both operations are made, in this order, for
    // 6 and for -1.
    EXPECT_EQ(fakeHost().trace, (Trace{"PortControl 2", "PortClose"}));
    EXPECT_EQ(device.port.fd, -1);
  }
}

}  // namespace
}  // namespace spcball::testing
