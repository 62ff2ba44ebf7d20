// The server through Debian's libspnav, the client library the applications link.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/serve/harness.h"
#include "tests/serve/spnav_client.h"

// Last: through Xlib it defines macros (None, Bool) that would break the headers above.
#include <spnav.h>

namespace spcball::spnav {
namespace {

using std::chrono::milliseconds;
using testing::driverEvent;
using testing::SpnavClient;
using testing::waitUntil;
using Strings = std::vector<std::string>;

class LibspnavTest : public testing::ServerTest {
 protected:
  ServerOptions libspnavOptions() const {
    ServerOptions options = defaultOptions();
    options.device.name = "Spaceball 4000FLX on the first serial port";  // two string chunks
    options.device.path = "/dev/ttyS0";
    options.shaping.deadZone[3] = 25;
    return options;
  }
};

TEST_F(LibspnavTest, NegotiatesAnswersItsQueriesAndDeliversTheEventsExactly) {
  startServer(libspnavOptions());
  SpnavClient client(socketPath());
  ASSERT_TRUE(client.opened());
  EXPECT_EQ(spnav_protocol(), 1);

  EXPECT_EQ(spnav_client_name("serve test"), 0);
  EXPECT_EQ(SpnavClient::text(spnav_dev_name), "Spaceball 4000FLX on the first serial port");
  EXPECT_EQ(SpnavClient::text(spnav_dev_path), "/dev/ttyS0");
  EXPECT_EQ(spnav_dev_axes(), 6);
  EXPECT_EQ(spnav_dev_buttons(), 12);
  EXPECT_EQ(spnav_dev_type(), SPNAV_DEV_SB4000);
  unsigned vendor = 0;
  unsigned product = 0;
  EXPECT_EQ(spnav_dev_usbid(&vendor, &product), -1);
  EXPECT_EQ(spnav_evmask(SPNAV_EVMASK_INPUT), 0);
  EXPECT_EQ(spnav_cfg_get_sens(), 1.0f);
  EXPECT_EQ(spnav_cfg_get_deadzone(3), 25);
  EXPECT_EQ(spnav_cfg_get_invert(), 0);
  EXPECT_EQ(spnav_cfg_get_axismap(4), 4);
  // The server's configuration is its file's: clients cannot change it.
  EXPECT_EQ(spnav_cfg_set_sens(2.0f), -1);
  EXPECT_EQ(spnav_cfg_save(), -1);
  // Sent as half of a double over version 1: accepted, and the events below stay unscaled.
  EXPECT_EQ(spnav_sensitivity(1.5), 0);
  EXPECT_TRUE(waitUntil([&] { return logHas("sent the sensitivity as half of a double"); }));
  EXPECT_TRUE(waitUntil([&] { return logHas("client 1 \"serve test\" (pid "); }));

  // A push to the right with button 0 held, a twist, both let go.
  postAt(driverEvent(0, 0, 0, 0, 0, 0, 0x001), milliseconds(0));
  postAt(driverEvent(500, 0, 0, 0, 0, 0, 0x001), milliseconds(16));
  postAt(driverEvent(1000, 0, -20, 20, 0, 0, 0x001), milliseconds(32));
  postAt(driverEvent(1000, 0, -20, 300, 0, -40, 0x001), milliseconds(48));
  postAt(driverEvent(1000, 0, -20, 300, 0, -40, 0x800), milliseconds(50));
  postAt(driverEvent(0, 0, 0, 0, 0, 0, 0x800), milliseconds(80));
  postAt(driverEvent(0, 0, 0, 0, 0, 0, 0x000), milliseconds(90));
  const Strings expected{
      "press 0",
      "motion 500 0 0 0 0 0 0",
      "motion 1000 0 -20 0 0 0 16",  // a inside its dead zone
      "motion 1000 0 -20 300 0 -40 16",
      "release 0",
      "press 11",
      "motion 0 0 0 0 0 0 32",
      "release 11",
  };
  EXPECT_EQ(client.receive(expected.size()), expected);
  EXPECT_TRUE(client.silentFor(milliseconds(50)));
}

TEST_F(LibspnavTest, AClientThatAsksForMotionOnlyGetsNoButtons) {
  startServer();
  SpnavClient client(socketPath());
  ASSERT_TRUE(client.opened());
  ASSERT_EQ(spnav_evmask(SPNAV_EVMASK_MOTION), 0);
  postAt(driverEvent(1, 2, 3, 4, 5, 6, 0x3), milliseconds(0));
  postAt(driverEvent(1, 2, 3, 4, 5, 6, 0x0), milliseconds(4));
  postAt(driverEvent(-1, -2, -3, -4, -5, -6, 0x0), milliseconds(8));
  EXPECT_EQ(client.receive(2), (Strings{"motion 1 2 3 4 5 6 0", "motion -1 -2 -3 -4 -5 -6 8"}));
  EXPECT_TRUE(client.silentFor(milliseconds(50)));
}

}  // namespace
}  // namespace spcball::spnav
