// The server through raw sockets: the two protocol versions, every kind of request, and clients
// that misbehave.
#include "bridges/spnav/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/serve/harness.h"
#include "tests/serve/raw_client.h"

namespace spcball::spnav {
namespace {

using std::chrono::milliseconds;
using testing::driverEvent;
using testing::kWait;
using testing::RawClient;
using testing::ServerTest;
using testing::waitUntil;
using Strings = std::vector<std::string>;

// The answer to a client asking for version 1: the request's own tag and code, with the agreed
// version in the low bits. Tests that send the change word by word compare against it, because
// they do not go through negotiate().
constexpr std::uint32_t kAnswer1 = wire::kRequestTag | wire::kChangeProtocol | 1;

// How the server names this process's clients in its log, after "client N" and any name.
std::string thisPeer() {
  // Clients and server run in the same process, so the pid and uid logged for a peer are this
  // process's own.
  return " (pid " + std::to_string(::getpid()) + ", uid " + std::to_string(::getuid()) + ")";
}

// Floats travel in the protocol's integer words as their bit patterns, so 1.0f becomes 0x3f800000.
// A numeric conversion would turn 2.5f into 2 and could not carry NaN or -0 at all.
std::int32_t bitsOf(float value) {
  return std::bit_cast<std::int32_t>(value);
}

class ServeProtocolTest : public ServerTest {};

TEST_F(ServeProtocolTest, AnswersTheProtocolChangeWithTheVersionItSpeaks) {
  startServer();
  struct Case {
    int asked;
    int answered;
  };
  // Asking for more than the server speaks, 7, gets its highest version, 1; asking for 0 gets 0.
  // Each case opens its own connection because the choice is made once: a change request inside
  // version 1 fails.
  for (const Case c : {Case{1, 1}, Case{7, 1}, Case{0, 0}}) {
    RawClient client(socketPath());
    EXPECT_EQ(client.negotiate(c.asked), c.answered) << "asked for " << c.asked;
  }
}

TEST_F(ServeProtocolTest, HoldsEventsBackUntilTheClientHasChosenItsProtocol) {
  startServer();
  RawClient client(socketPath());
  // Connecting succeeds as soon as the connection is queued on the listening socket. Without this
  // wait the events could be posted before the server has taken the client, and silence would
  // prove nothing.
  ASSERT_TRUE(waitForAccepted(1));
  postAt(driverEvent(1, 0, 0, 0, 0, 0), milliseconds(0));
  // Mask 0x4 is bit 2, so this event carries both a new motion and a press of button 2.
  postAt(driverEvent(2, 0, 0, 0, 0, 0, 0x4), milliseconds(10));
  ASSERT_TRUE(client.silentFor(milliseconds(50)));

  // The answer comes first, so that libspnav cannot take an event for it.
  ASSERT_TRUE(client.sendWord(wire::kRequestTag | wire::kChangeProtocol | 1));
  EXPECT_EQ(client.readWord(), kAnswer1);
  // A motion's last number is its period, the milliseconds since the motion before it: 0 for the
  // first, 10 - 0 = 10 for the second. An event's button changes follow its motion.
  EXPECT_EQ(client.readEvents(3),
            (Strings{"motion 1 0 0 0 0 0 0", "motion 2 0 0 0 0 0 10", "press 2"}));
}

TEST_F(ServeProtocolTest, ServesVersion0ClientsWithTheirSensitivity) {
  ServerOptions options = defaultOptions();
  // A client that sends nothing looks like one that is still about to negotiate until this grace
  // has run out. A short one keeps the wait for the silent client small.
  options.firstWordGrace = milliseconds(50);
  startServer(options);

  // Old libspnav sends nothing but sensitivities, as bare floats, and never gets a reply.
  RawClient scaled(socketPath());
  // The first word lacks the request tag, so it is read as a version 0 sensitivity and not as a
  // protocol change.
  ASSERT_TRUE(scaled.sendWord(std::bit_cast<std::uint32_t>(2.0f)));
  RawClient silent(socketPath());
  RawClient refused(socketPath());
  // NaN is no usable factor: the client is kept, but its events must come through at the starting
  // sensitivity of 1.
  ASSERT_TRUE(refused.sendWord(std::bit_cast<std::uint32_t>(std::nanf(""))));
  ASSERT_TRUE(waitForAccepted(3));
  // A sensitivity applies to the records after the server has read it.
  ASSERT_TRUE(scaled.waitUntilTaken());
  ASSERT_TRUE(refused.waitUntilTaken());

  // Three posts make three records, not five: the second and third change only the buttons, and
  // such an event brings no motion record of its own.
  postAt(driverEvent(100, -50, 3, 0, 0, 7), milliseconds(0));
  postAt(driverEvent(100, -50, 3, 0, 0, 7, 0x1), milliseconds(8));
  postAt(driverEvent(100, -50, 3, 0, 0, 7, 0x0), milliseconds(9));
  // Every axis is doubled, 100 to 200 and -50 to -100, while the period and the button numbers
  // stay as they are.
  EXPECT_EQ(scaled.readEvents(3), (Strings{"motion 200 -100 6 0 0 14 0", "press 0", "release 0"}));
  const Strings unscaled{"motion 100 -50 3 0 0 7 0", "press 0", "release 0"};
  EXPECT_EQ(silent.readEvents(3), unscaled);
  EXPECT_EQ(refused.readEvents(3), unscaled);
  // A version 0 client would take a reply for an event, so its sensitivity must go unanswered.
  EXPECT_TRUE(scaled.silentFor(milliseconds(20)));
}

// One request and the reply it must get. Result words left out are zero and are compared too, so a
// successful set with empty results must not echo the value it was given. For a failed request
// only the type and the status are compared.
struct RequestCase {
  const char* what;
  std::uint32_t code;
  std::array<std::int32_t, 7> data;
  std::int32_t status;
  std::array<std::int32_t, 6> results;  // data[0-5] of the reply
};

TEST_F(ServeProtocolTest, AnswersEveryRequestAtOnceAndFailsWhatItDoesNotSupport) {
  ServerOptions options = defaultOptions();
  options.device.type = wire::kSpaceball3003;
  options.shaping.sensitivity = 1.5f;
  options.shaping.axisSensitivity[2] = 0.5f;
  options.shaping.deadZone[4] = 40;
  // These settings differ from axis to axis, so that a reply built from the wrong axis or the
  // wrong setting shows: y and c are inverted, y and z are swapped, and c is mapped to nothing.
  options.shaping.invert = {false, true, false, false, false, true};
  options.shaping.axisMap = {0, 2, 1, 3, 4, kNoAxis};
  startServer(options);
  RawClient client(socketPath());
  ASSERT_EQ(client.negotiate(), 1);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  // The exponent bits are all zero and the fraction is not, which makes this a subnormal float.
  // The check below holds that fast, since two rows of the table depend on it.
  const float denormal = std::bit_cast<float>(std::int32_t{0x0009999a});
  ASSERT_EQ(std::fpclassify(denormal), FP_SUBNORMAL);
  // The rows run in order on one connection and build on each other. The sensitivity goes from 1
  // to 2.5, six values are refused, two are accepted without effect, and the last read still finds
  // 2.5. The event mask likewise starts at 0x07, becomes 0x01, survives the refused 0x10001 and is
  // then opened fully. Moving a row can change what a later one must expect.
  const RequestCase cases[] = {
      {"axes", wire::kDeviceAxes, {}, 0, {6}},
      {"buttons", wire::kDeviceButtons, {}, 0, {12}},
      {"type", wire::kDeviceType, {}, 0, {wire::kSpaceball3003}},
      {"a serial device has no USB id", wire::kDeviceUsbId, {}, -1, {}},
      {"sensitivity starts at 1", wire::kGetSensitivity, {}, 0, {bitsOf(1.0f)}},
      {"sensitivity 2.5", wire::kSetSensitivity, {bitsOf(2.5f)}, 0, {}},
      {"sensitivity NaN", wire::kSetSensitivity, {bitsOf(nan)}, -1, {}},
      {"sensitivity infinity", wire::kSetSensitivity, {bitsOf(infinity)}, -1, {}},
      {"sensitivity -1", wire::kSetSensitivity, {bitsOf(-1.0f)}, -1, {}},
      {"sensitivity 1e9", wire::kSetSensitivity, {bitsOf(1e9f)}, -1, {}},
      {"sensitivity -0", wire::kSetSensitivity, {bitsOf(-0.0f)}, -1, {}},
      {"a negative denormal", wire::kSetSensitivity, {bitsOf(-denormal)}, -1, {}},
      // libspnav 1.0 sends spnav_sensitivity() as the low half of a double: 0 for 1.0.
      {"half of a double: 0", wire::kSetSensitivity, {bitsOf(0.0f)}, 0, {}},
      {"half of a double: a denormal", wire::kSetSensitivity, {bitsOf(denormal)}, 0, {}},
      {"refusals and halves of doubles left 2.5", wire::kGetSensitivity, {}, 0, {bitsOf(2.5f)}},
      {"event mask starts at the default", wire::kGetEventMask, {}, 0, {0x07}},
      {"event mask motion only", wire::kSetEventMask, {0x01}, 0, {}},
      {"event mask beyond 16 bits", wire::kSetEventMask, {0x10001}, -1, {}},
      {"event mask kept", wire::kGetEventMask, {}, 0, {0x01}},
      {"event mask all", wire::kSetEventMask, {0xffff}, 0, {}},
      {"global sensitivity", wire::kGetGlobalSensitivity, {}, 0, {bitsOf(1.5f)}},
      {"axis sensitivities",
       wire::kGetAxisSensitivity,
       {},
       0,
       {bitsOf(1.0f), bitsOf(1.0f), bitsOf(0.5f), bitsOf(1.0f), bitsOf(1.0f), bitsOf(1.0f)}},
      {"dead zone of b", wire::kGetDeadZone, {4}, 0, {4, 40}},
      {"dead zone of axis 6", wire::kGetDeadZone, {6}, -1, {}},
      {"dead zone of axis -1", wire::kGetDeadZone, {-1}, -1, {}},
      {"inversion", wire::kGetInvert, {}, 0, {0, 1, 0, 0, 0, 1}},
      {"map of y", wire::kGetAxisMap, {1}, 0, {1, 2}},
      {"map of c", wire::kGetAxisMap, {5}, 0, {5, kNoAxis}},
      {"map of axis 99", wire::kGetAxisMap, {99}, -1, {}},
      {"setting the global sensitivity", 0x3000, {bitsOf(2.0f)}, -1, {}},
      {"setting a dead zone", 0x3004, {0, 10}, -1, {}},
      {"saving the configuration", 0x3ffe, {}, -1, {}},
      {"the LED", 0x3013, {}, -1, {}},
      {"a code nobody knows", 0x7777, {}, -1, {}},
      {"a protocol change inside version 1", wire::kChangeProtocol | 1, {}, -1, {}},
  };
  for (const RequestCase& c : cases) {
    const auto reply = client.request(c.code, c.data);
    // This has to stop the test: after a missing reply, a late one would be taken for the answer
    // to the next request.
    ASSERT_TRUE(reply.has_value()) << c.what;
    EXPECT_EQ(reply->type, wire::kRequestTag | c.code) << c.what;
    EXPECT_EQ(reply->data[wire::kStatusWord], c.status) << c.what;
    if (c.status == 0) {
      for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(reply->data[i], c.results[i]) << c.what << ", word " << i;
      }
    }
  }

  // The unreadable sensitivity is told once, with the value that stays.
  const auto told = [&] {
    const auto lines = logLines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("half of a double") != std::string::npos;
    });
  };
  // Two rows, the zero and the positive denormal, run into this case, yet only the first may write
  // to the log.
  EXPECT_EQ(told(), 1);
  EXPECT_TRUE(logHas("the sensitivity stays 2.5"));

  // An untagged request is not one of libspnav's: it fails, with its type echoed.
  wire::Request untagged;
  // Without the tag the same code that succeeded in the table must fail, and the echoed type must
  // not gain a tag on the way back.
  untagged.type = wire::kDeviceAxes;
  ASSERT_TRUE(client.sendRequest(untagged));
  wire::Request reply;
  ASSERT_TRUE(client.read(&reply, sizeof(reply)));
  EXPECT_EQ(reply.type, wire::kDeviceAxes);
  EXPECT_EQ(reply.data[wire::kStatusWord], -1);
  EXPECT_TRUE(client.silentFor(milliseconds(20)));
}

TEST_F(ServeProtocolTest, SendsNamesAndPathsInChunksAndFailsAnUnknownPath) {
  ServerOptions options = defaultOptions();
  // A reply has six words, 24 bytes, for text, so these 43 bytes go out as 24 and 19.
  options.device.name = "Spaceball 4000FLX on the second serial port";  // two chunks
  options.device.path = "/dev/ttyS1";
  startServer(options);
  RawClient client(socketPath());
  ASSERT_EQ(client.negotiate(), 1);
  EXPECT_EQ(client.requestText(wire::kDeviceName), options.device.name);
  EXPECT_EQ(client.requestText(wire::kDevicePath), "/dev/ttyS1");

  DeviceInfo exactlyTwoChunks;
  // 48 is exactly 2 x 24: no short last chunk marks the end, so the lengths sent along must tell
  // the reader to stop after the second.
  exactlyTwoChunks.name = std::string(48, 'n');
  exactlyTwoChunks.path = "";
  server().setDevice(exactlyTwoChunks);
  // The new device need not show in the very next reply, so the test asks again until it does. The
  // path checked below was handed over in the same call and is in place by then.
  ASSERT_TRUE(
      waitUntil([&] { return client.requestText(wire::kDeviceName) == exactlyTwoChunks.name; }));
  EXPECT_EQ(client.request(wire::kDevicePath).value().data[wire::kStatusWord], -1);

  DeviceInfo unnamed;
  unnamed.name = "";
  server().setDevice(unnamed);
  ASSERT_TRUE(waitUntil([&] { return client.requestText(wire::kDeviceName) == ""; }));
}

TEST_F(ServeProtocolTest, TakesTheClientNameInChunksWithoutAnswering) {
  startServer();
  auto client = std::make_unique<RawClient>(socketPath());
  ASSERT_EQ(client->negotiate(), 1);
  // As libspnav sends it: untagged, the whole length first, then what is still to come.
  const std::string name = "a client with a name of forty-one bytes..";
  wire::Request chunk;
  chunk.type = wire::kSetName;
  // The 41 bytes go out as 24 with a length word of 41, then as 17 with a length word of 17 marked
  // as continued. The chunk is reused without clearing, so the last one still carries 7 bytes of
  // the first behind its text; the receiver has to go by the length.
  for (std::size_t offset = 0; offset < name.size(); offset += wire::kStringChunk) {
    const std::size_t count = std::min(wire::kStringChunk, name.size() - offset);
    std::memcpy(chunk.data.data(), name.data() + offset, count);
    const auto stillToCome = static_cast<std::int32_t>(name.size() - offset);
    chunk.data[wire::kStatusWord] =
        offset == 0 ? stillToCome : stillToCome | wire::kStringContinued;
    ASSERT_TRUE(client->sendRequest(chunk));
  }
  EXPECT_TRUE(client->silentFor(milliseconds(50)));
  // Had the server answered a chunk or misjudged where one ends, this reply would be a different
  // one or would not come.
  EXPECT_EQ(client->request(wire::kDeviceAxes).value().data[0], 6);  // still in step
  // Closing the connection makes the server log the departure, which is where the assembled name
  // can be seen.
  client.reset();
  EXPECT_TRUE(waitUntil([&] { return logHas("client 1 \"" + name + "\"" + thisPeer() + " left"); }))
      << ::testing::PrintToString(logLines());
}

TEST_F(ServeProtocolTest, ALostDeviceReleasesTheButtonsHeldAndComesBackWithNoneHeld) {
  startServer();
  RawClient client(socketPath());
  ASSERT_EQ(client.negotiate(), 1);
  // Mask 0x021 has bits 0 and 5 set, hence the two presses, reported from the lowest button up.
  postAt(driverEvent(5, 0, 0, 0, 0, 0, 0x021), milliseconds(0));
  EXPECT_EQ(client.readEvents(3, false), (Strings{"motion 5 0 0 0 0 0", "press 0", "press 5"}));
  server().releaseButtons();
  EXPECT_EQ(client.readEvents(2, false), (Strings{"release 0", "release 5"}));
  server().releaseButtons();  // nothing held: nothing to release
  // Back, with button 0 still down on the device: pressed anew.
  postAt(driverEvent(5, 0, 0, 0, 0, 0, 0x001), milliseconds(10));
  // The axes are the same as before the loss, so no motion comes, only the press. Had the server
  // still remembered 0x021, mask 0x001 would have read as a release of button 5 instead.
  EXPECT_EQ(client.readEvents(1, false), (Strings{"press 0"}));
  EXPECT_TRUE(client.silentFor(milliseconds(50)));
}

TEST_F(ServeProtocolTest, DeliversOnlyTheEventsTheMaskAsksFor) {
  startServer();
  RawClient motionOnly(socketPath());
  RawClient buttonsOnly(socketPath());
  RawClient nothing(socketPath());
  for (auto* client : {&motionOnly, &buttonsOnly, &nothing}) {
    ASSERT_EQ(client->negotiate(), 1);
  }
  ASSERT_EQ(motionOnly.request(wire::kSetEventMask, {wire::kMaskMotion}).value().data[6], 0);
  ASSERT_EQ(buttonsOnly.request(wire::kSetEventMask, {wire::kMaskButton}).value().data[6], 0);
  // A mask of 0 is valid and silences the client completely, while requests are still answered.
  ASSERT_EQ(nothing.request(wire::kSetEventMask, {0}).value().data[6], 0);

  postAt(driverEvent(5, 0, 0, 0, 0, 0), milliseconds(0));
  postAt(driverEvent(5, 0, 0, 0, 0, 0, 0x2), milliseconds(1));
  postAt(driverEvent(6, 0, 0, 0, 0, 0, 0x2), milliseconds(3));
  // The second period is 3 and not 2: the event at 1 ms changed only a button, so the last motion
  // before it was the one at 0 ms.
  EXPECT_EQ(motionOnly.readEvents(2), (Strings{"motion 5 0 0 0 0 0 0", "motion 6 0 0 0 0 0 3"}));
  // Button 1 is still down in the third event; a held button is reported once, not with each
  // event.
  EXPECT_EQ(buttonsOnly.readEvents(1), (Strings{"press 1"}));
  EXPECT_TRUE(nothing.silentFor(milliseconds(50)));
  // The 50 ms just spent on the silent client have also given these two time to receive anything
  // surplus, so a look without waiting is enough.
  EXPECT_TRUE(motionOnly.silentFor(milliseconds(0)));
  EXPECT_TRUE(buttonsOnly.silentFor(milliseconds(0)));
}

TEST_F(ServeProtocolTest, ShapesEachClientsCopyAndLeavesTheOthersAlone) {
  ServerOptions options = defaultOptions();
  options.shaping.deadZone = {10, 10, 10, 10, 10, 10};
  options.shaping.invert[0] = true;
  options.shaping.axisMap = {0, 2, 1, 3, 4, 5};
  startServer(options);
  RawClient plain(socketPath());
  RawClient doubled(socketPath());
  ASSERT_EQ(plain.negotiate(), 1);
  ASSERT_EQ(doubled.negotiate(), 1);
  ASSERT_EQ(doubled.request(wire::kSetSensitivity, {bitsOf(2.0f)}).value().data[6], 0);

  postAt(driverEvent(100, 20, -5, 10, 11, -300), milliseconds(0));
  // Worked through: x is inverted to -100; y takes z's -5, which the dead zone turns into 0; z
  // takes y's 20. The 10 on the fourth axis lies on the edge of the zone and becomes 0, while 11
  // passes whole, with nothing subtracted.
  EXPECT_EQ(plain.readEvents(1), (Strings{"motion -100 0 20 0 11 -300 0"}));
  // The client's factor applies after the dead zone: the fourth axis stays 0, although 10 doubled
  // would have got past a limit of 10.
  EXPECT_EQ(doubled.readEvents(1), (Strings{"motion -200 0 40 0 22 -600 0"}));

  Shaping identity;
  server().setShaping(identity, {});
  Shaping broken;
  broken.sensitivity = std::numeric_limits<float>::infinity();
  // Unusable settings are refused in the caller with an exception and must not replace those just
  // set; the event posted below still has to come through unshaped.
  EXPECT_THROW(server().setShaping(broken, {}), std::invalid_argument);
  ASSERT_TRUE(waitUntil([&] {
    return plain.request(wire::kGetInvert).value().data[0] == 0;  // the new shaping is in place
  }));
  postAt(driverEvent(100, 20, -5, 10, 11, -300), milliseconds(10));
  EXPECT_EQ(plain.readEvents(1), (Strings{"motion 100 20 -5 10 11 -300 10"}));
}

class MisbehavingClientTest : public ServerTest {};

TEST_F(MisbehavingClientTest, GarbageNeitherCrashesTheServerNorDisturbsOtherClients) {
  startServer();
  RawClient good(socketPath());
  ASSERT_EQ(good.negotiate(), 1);

  // A fixed seed gives the same garbage in each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<std::uint8_t> garbage(64 * 1024);
  for (auto& byte : garbage) {
    byte = static_cast<std::uint8_t>(random());
  }
  {
    RawClient fromTheStart(socketPath());  // taken for version 0: a stream of bad floats
    RawClient afterNegotiating(socketPath());
    ASSERT_EQ(afterNegotiating.negotiate(), 1);
    RawClient halfARequest(socketPath());
    ASSERT_EQ(halfARequest.negotiate(), 1);
    // 17 bytes are less than one request. The server has to keep them and wait for the rest, which
    // never comes, without holding up the other clients.
    ASSERT_TRUE(halfARequest.send(garbage.data(), 17));

    // Sending 64 KiB can block once the socket is full, so it runs beside the reading of the good
    // client. The results are ignored because the server may close these connections at any point.
    std::thread sender([&] {
      fromTheStart.send(garbage.data(), garbage.size());
      afterNegotiating.send(garbage.data(), garbage.size());
    });
    for (int i = 0; i < 20; ++i) {
      postAt(driverEvent(i, 0, 0, 0, 0, 0), milliseconds(i));
    }
    Strings expected;
    for (int i = 0; i < 20; ++i) {
      // The events lie 1 ms apart, so the periods are 0 for the first and 1 for the others.
      expected.push_back("motion " + std::to_string(i) + " 0 0 0 0 0 " + (i == 0 ? "0" : "1"));
    }
    EXPECT_EQ(good.readEvents(20), expected);
    // The thread uses the garbage clients by reference, so it must be finished before this block
    // ends and closes them.
    sender.join();
    // Whatever became of the garbage clients, the server answers its well-behaved ones.
    EXPECT_EQ(good.request(wire::kDeviceButtons).value().data[0], 12);
  }
  // A connection made after the garbage clients are gone shows that the server still accepts and
  // negotiates, not just that it serves those it already had.
  RawClient late(socketPath());
  EXPECT_EQ(late.negotiate(), 1);
  EXPECT_EQ(late.requestText(wire::kDeviceName), "Spaceball 4000FLX");
}

TEST_F(MisbehavingClientTest, RequestsSplitIntoSingleBytesAreAnswered) {
  startServer();
  RawClient client(socketPath());
  const std::uint32_t change = wire::kRequestTag | wire::kChangeProtocol | 1;
  wire::Request request;
  request.type = wire::kRequestTag | wire::kDeviceButtons;
  // The protocol change and the first request lie back to back, so the server has to cut the
  // stream after 4 bytes and switch to whole requests in the middle of it.
  std::vector<std::uint8_t> bytes(sizeof(change) + sizeof(request));
  std::memcpy(bytes.data(), &change, sizeof(change));
  std::memcpy(bytes.data() + sizeof(change), &request, sizeof(request));
  for (const std::uint8_t byte : bytes) {
    ASSERT_TRUE(client.send(&byte, 1));
    // The pause lets the server read in between, so that it really meets incomplete words and
    // requests instead of finding them joined in the socket.
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(client.readWord(), kAnswer1);
  wire::Request reply;
  ASSERT_TRUE(client.read(&reply, sizeof(reply)));
  EXPECT_EQ(reply.data[0], 12);
  EXPECT_EQ(reply.data[6], 0);
}

TEST_F(MisbehavingClientTest, AClientThatNeverReadsIsDroppedWhileTheOthersMissNothing) {
  ServerOptions options = defaultOptions();
  // A small queue and send buffer fill up after few events. The reader is held to the same limits,
  // but a round of 25 records fits a queue of 64.
  options.clientQueueCapacity = 64;
  options.clientSendBuffer = 4096;
  // The reader reads each round before the next is posted, so only a pause of the test itself
  // between a post and the read could make it look stuck: the timeout is far longer than any.
  options.stuckTimeout = std::chrono::seconds(3);
  startServer(options);
  RawClient reader(socketPath());
  RawClient sleeper(socketPath());
  ASSERT_EQ(reader.negotiate(), 1);
  ASSERT_EQ(sleeper.negotiate(), 1);

  // Far more than the sleeper's socket and queue hold, in rounds the reader keeps up with.
  int posted = 0;
  for (int round = 0; round < 40; ++round) {
    Strings expected;
    for (int i = 0; i < 25; ++i, ++posted) {
      // The running number serves as both x and the time, so no two records are alike and a lost
      // or repeated one shows at once.
      postAt(driverEvent(posted, 0, 0, 0, 0, 0), milliseconds(posted));
      expected.push_back("motion " + std::to_string(posted) + " 0 0 0 0 0");
    }
    ASSERT_EQ(reader.readEvents(expected.size(), false), expected) << "round " << round;
  }
  ASSERT_TRUE(
      waitUntil([&] { return server().stats().disconnectedStuck == 1; }, std::chrono::seconds(60)));
  // What the sleeper's socket still holds comes before the end of the stream, so this reads and
  // discards it first.
  EXPECT_TRUE(sleeper.waitForEnd());
  // The full queue lost motion before the timeout dropped the client altogether.
  EXPECT_GT(server().stats().droppedMotion, 0u);
  EXPECT_TRUE(logHas("client 2" + thisPeer() + " dropped: it took no data for 3000 ms"));

  postAt(driverEvent(0, 0, 0, 0, 0, 1), milliseconds(posted));
  EXPECT_EQ(reader.readEvents(1, false), (Strings{"motion 0 0 0 0 0 1"}));
  EXPECT_EQ(server().stats().clients, 1u);
}

TEST_F(MisbehavingClientTest, AClientThatFallsBehindLosesOnlyItsOldestMotion) {
  ServerOptions options = defaultOptions();
  options.clientSendBuffer = 4096;
  // A long timeout keeps the client merely slow: it reads nothing while the events are posted and
  // must not be dropped for that.
  options.stuckTimeout = std::chrono::minutes(1);
  startServer(options);
  RawClient client(socketPath());
  ASSERT_EQ(client.negotiate(), 1);

  // 2000 motion records with a press or a release of button 3 after every hundredth.
  Strings buttons;
  std::uint32_t pressed = 0;
  for (int i = 1; i <= 2000; ++i) {
    postAt(driverEvent(i, 0, 0, 0, 0, 0, pressed), milliseconds(i));
    if (i % 100 == 0) {
      // 0x8 is bit 3, button 3. It toggles 2000 / 100 = 20 times, so presses and releases
      // alternate and the last one is a release.
      pressed ^= 0x8;
      postAt(driverEvent(i, 0, 0, 0, 0, 0, pressed), milliseconds(i));
      buttons.push_back(pressed != 0 ? "press 3" : "release 3");
    }
  }
  // Reading may start only after something has been dropped; a client that drained its socket from
  // the beginning might lose nothing.
  ASSERT_TRUE(waitUntil([&] { return server().stats().droppedMotion > 0; }));

  // Up to the last release: what was posted before it has come by then, or has been dropped.
  Strings receivedButtons;
  std::vector<std::int32_t> motion;
  while (receivedButtons.size() < buttons.size()) {
    const std::optional<wire::Record> record = client.readRecord();
    // A record that does not come in time ends the loop, so a lost button event fails the
    // comparison below instead of hanging the test.
    if (!record) {
      break;
    }
    if ((*record)[0] == wire::kMotionEvent) {
      motion.push_back((*record)[1]);
    } else {
      receivedButtons.push_back(testing::describe(*record));
    }
  }
  EXPECT_EQ(receivedButtons, buttons);
  ASSERT_FALSE(motion.empty());
  EXPECT_LT(motion.size(), 2000u);
  // x rises with each post, so sorted values mean that dropping left gaps but did not change the
  // order.
  EXPECT_TRUE(std::is_sorted(motion.begin(), motion.end()));
  EXPECT_EQ(motion.back(), 2000);  // the newest motion is never the one dropped
  EXPECT_EQ(server().stats().disconnectedStuck, 0u);
}

TEST_F(MisbehavingClientTest, APauseInTheDevicesEventsDoesNotMakeAClientThatKeepsUpLookSlow) {
  // The events' times stand for a pause of a minute and for a client a few seconds behind,
  // within a lag allowed of ten, without waiting that long.
  ServerOptions options = defaultOptions();
  options.motionLag = std::chrono::seconds(10);
  // The first event is already a minute old when posted, so this timeout has to be longer, or its
  // age could count as a client that takes no data.
  options.stuckTimeout = std::chrono::minutes(2);
  startServer(options);
  RawClient client(socketPath());
  ASSERT_EQ(client.negotiate(), 1);
  // Taken once, so the distances between the events are fixed whatever the test's own speed: the
  // first lies 60 s back and the next 5 s, a pause of 55 s.
  const Server::Clock::time_point now = Server::Clock::now();
  server().post(driverEvent(1, 0, 0, 0, 0, 0), now - std::chrono::minutes(1));
  ASSERT_EQ(client.readEvents(1, false), (Strings{"motion 1 0 0 0 0 0"}));

  // Whether the client read that at once is first told by the event after the pause. Behind by
  // half the lag, it still gets every motion record, not only the newest.
  const Server::Clock::time_point late = now - std::chrono::seconds(5);
  server().post(driverEvent(2, 0, 0, 0, 0, 0), late);
  server().post(driverEvent(3, 0, 0, 0, 0, 0), late + milliseconds(1));
  server().post(driverEvent(4, 0, 0, 0, 0, 0), late + milliseconds(2));
  EXPECT_EQ(client.readEvents(3, false),
            (Strings{"motion 2 0 0 0 0 0", "motion 3 0 0 0 0 0", "motion 4 0 0 0 0 0"}));
  EXPECT_EQ(server().stats().droppedMotion, 0u);
}

TEST_F(MisbehavingClientTest, AClientThatStopsReceivingCannotEndTheServerWithSigpipe) {
  startServer();
  RawClient good(socketPath());
  RawClient deaf(socketPath());
  ASSERT_EQ(good.negotiate(), 1);
  ASSERT_EQ(deaf.negotiate(), 1);
  // The server's next write to this client fails with EPIPE; without MSG_NOSIGNAL the signal
  // would end the test process.
  ASSERT_EQ(::shutdown(deaf.descriptor(), SHUT_RD), 0);
  postAt(driverEvent(1, 2, 3, 4, 5, 6), milliseconds(0));
  EXPECT_EQ(good.readEvents(1), (Strings{"motion 1 2 3 4 5 6 0"}));
  // The count falls only once the failed write has made the server give up the client, so the log
  // is looked at after that.
  ASSERT_TRUE(waitUntil([&] { return server().stats().clients == 1; }));
  EXPECT_TRUE(logHas("client 2" + thisPeer() + " left"));
}

class ManyClientsTest : public ServerTest {};

TEST_F(ManyClientsTest, ServesAHundredClientsThatComeAndGo) {
  ServerOptions options = defaultOptions();
  // The server also limits the clients of one user, and all of these share this process's uid.
  options.maxClientsPerUser = 100;  // all of them this process's
  startServer(options);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<RawClient>(socketPath()));
    ASSERT_EQ(clients.back()->negotiate(), 1) << "client " << i;
  }
  postAt(driverEvent(1, 0, 0, 0, 0, 0, 0x1), milliseconds(0));
  for (auto& client : clients) {
    ASSERT_EQ(client->readEvents(2), (Strings{"motion 1 0 0 0 0 0 0", "press 0"}));
  }

  // Every other one leaves without a word, some with events still unread.
  postAt(driverEvent(2, 0, 0, 0, 0, 0, 0x1), milliseconds(5));
  for (std::size_t i = 0; i < clients.size(); i += 2) {
    clients[i].reset();
  }
  // The next event waits until the server has noticed all fifty departures, so the remaining
  // clients are served after that clearing up.
  ASSERT_TRUE(waitUntil([&] { return server().stats().clients == 50; }));
  postAt(driverEvent(3, 0, 0, 0, 0, 0, 0x0), milliseconds(9));
  for (std::size_t i = 1; i < clients.size(); i += 2) {
    ASSERT_EQ(clients[i]->readEvents(3),
              (Strings{"motion 2 0 0 0 0 0 5", "motion 3 0 0 0 0 0 4", "release 0"}))
        << "client " << i;
  }

  // Quick visits while events flow.
  for (int visit = 0; visit < 50; ++visit) {
    RawClient visitor(socketPath());
    if (visit % 2 == 0) {
      ASSERT_EQ(visitor.negotiate(), 1);
    }
    postAt(driverEvent(4 + visit, 0, 0, 0, 0, 0), milliseconds(10 + visit));
  }
  clients.clear();
  // A visitor that left without a word may still wait in the listening queue: it counts once
  // the server has taken it and seen it go.
  ASSERT_TRUE(waitUntil([&] {
    // 150 is the first hundred clients plus the fifty visits.
    return server().stats().clients == 0 && server().stats().accepted == 150u;
  })) << server().stats().accepted
      << " accepted";
  EXPECT_EQ(server().stats().disconnectedStuck, 0u);
}

TEST_F(ManyClientsTest, TurnsAwayClientsBeyondTheLimit) {
  ServerOptions options = defaultOptions();
  options.maxClients = 2;
  startServer(options);
  RawClient first(socketPath());
  RawClient second(socketPath());
  // The answers prove that the server has taken both clients, so that it is the third that exceeds
  // the limit.
  ASSERT_EQ(first.negotiate(), 1);
  ASSERT_EQ(second.negotiate(), 1);
  RawClient third(socketPath());
  // Connecting still succeeds, since the system queues the connection; being turned away shows
  // only as the end of the stream.
  EXPECT_TRUE(third.waitForEnd());
  EXPECT_EQ(server().stats().turnedAway, 1u);
  EXPECT_EQ(first.request(wire::kDeviceAxes).value().data[0], 6);
}

// Takes every descriptor the process may still open, under a limit lowered to a few more than it
// uses; gives them back and the limit with them when it goes.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // The system hands out the lowest free number, so everything below it is in use. If it is 20,
    // the limit becomes 36 and at most the descriptors 20 to 35 can still be opened, which keeps
    // the loop below short.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest) + 16;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    // Opening fails once the limit is reached, and that ends the loop with no free descriptor
    // left.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      taken_.push_back(fd);
    }
  }
  ~DescriptorShortage() { end(); }
  // A copy would close the same descriptors a second time, when their numbers may already belong
  // to something else.
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  void giveBackOne() {
    ::close(taken_.back());
    // The number has to be forgotten as well: whoever opens it next owns it, and end() would
    // otherwise close it under them. At least one descriptor must still be held.
    taken_.pop_back();
  }
  void end() {
    for (const int fd : taken_) {
      ::close(fd);
    }
    // With the list emptied, a second call, as from the destructor after an explicit one, closes
    // nothing and only sets the same limit again.
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  // Only the soft limit is lowered and the hard one is kept, so the process may raise it back
  // without privileges.
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST_F(ManyClientsTest, ARunOutOfDescriptorsIsLoggedOnceAndWhenItIsOver) {
  startServer();
  // The client is made inside the block but used after it, and it cannot be copied or moved, so it
  // is constructed in place.
  std::optional<RawClient> waiting;
  {
    DescriptorShortage shortage;
    // The client takes this one descriptor, which leaves none for the server's end in the same
    // process: the connection stays queued and accepting it fails.
    shortage.giveBackOne();  // for the client's own end
    waiting.emplace(socketPath());
    // Several failures are needed, since a single one could not show that repeated failures are
    // logged only once.
    ASSERT_TRUE(waitUntil([&] { return server().stats().acceptFailures >= 3; }));
  }
  ASSERT_EQ(waiting->negotiate(), 1);
  const std::vector<std::string> lines = logLines();
  const auto failed = std::find(lines.begin(), lines.end(),
                                "cannot accept a client: Too many open files (further failures "
                                "are not logged until a client is accepted again)");
  ASSERT_NE(failed, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("cannot accept") != std::string::npos;
                          }),
            1);
  // The search starts at the failure, so the message counts only if it comes after it; the
  // connection is looked for from there on in the same way.
  const auto over =
      std::find(failed, lines.end(), "accepting clients again after: Too many open files");
  ASSERT_NE(over, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_NE(std::find_if(over, lines.end(),
                         [](const std::string& line) {
                           return line.find(" connected") != std::string::npos;
                         }),
            lines.end());
}

TEST_F(ManyClientsTest, StoppingDisconnectsEveryClientAndRemovesTheSocket) {
  startServer();
  RawClient client(socketPath());
  ASSERT_EQ(client.negotiate(), 1);
  server().stop();
  EXPECT_TRUE(client.waitForEnd());
  // With the socket removed, a new connection finds nothing at the path and the constructor
  // throws.
  EXPECT_THROW(RawClient{socketPath()}, std::runtime_error);
  server().post(driverEvent(1, 0, 0, 0, 0, 0), Server::Clock::now());  // goes nowhere, harmlessly
  // Stopping a server that has already stopped must do no harm.
  server().stop();
}

TEST_F(ManyClientsTest, ASecondServerLeavesTheFirstOneRunning) {
  startServer();
  // The default options name the same socket path that the first server is using.
  ServerOptions second = defaultOptions();
  try {
    Server intruder(second);
    ADD_FAILURE() << "a second server started on a live socket";
  } catch (const ServeError& error) {
    EXPECT_NE(std::string(error.what()).find("another server is running"), std::string::npos);
  }
  // Connecting by path, not over an older connection, shows that the failed start neither removed
  // nor replaced the first server's socket.
  RawClient client(socketPath());
  ASSERT_EQ(client.negotiate(), 1);
  postAt(driverEvent(9, 0, 0, 0, 0, 0), milliseconds(0));
  EXPECT_EQ(client.readEvents(1), (Strings{"motion 9 0 0 0 0 0 0"}));
}

}  // namespace
}  // namespace spcball::spnav
