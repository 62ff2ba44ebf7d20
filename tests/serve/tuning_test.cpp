// The requests of `spcball tune`: watching a profile beside the device's own values, changes in
// force for that profile's clients only, and who may make them.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridges/spnav/server.h"
#include "bridges/spnav/tuning.h"
#include "tests/serve/harness.h"
#include "tests/serve/raw_client.h"

namespace spcball::spnav {
namespace {

using std::chrono::milliseconds;
using testing::driverEvent;
using testing::RawClient;
using testing::waitUntil;
using Strings = std::vector<std::string>;

// The usual number of the unprivileged user nobody on Linux, used below as its group as well.
constexpr uid_t kNobody = 65534;

// kTuneWatch for `profile`, in tagged chunks; the reply once the last has gone.
std::optional<wire::Request> watch(RawClient& client, const std::string& profile) {
  wire::Request chunk;
  chunk.type = wire::kRequestTag | wire::kTuneWatch;
  std::size_t offset = 0;
  // The body runs at least once, so an empty name still sends one request.
  do {
    chunk.data = {};
    const std::size_t count = std::min(wire::kStringChunk, profile.size() - offset);
    std::memcpy(chunk.data.data(), profile.data() + offset, count);
    const auto stillToCome = static_cast<std::int32_t>(profile.size() - offset);
    // The status word holds the bytes still to come, this chunk's included, and every chunk but
    // the first also carries the continuation flag. A name one byte longer than a chunk sends
    // kStringChunk + 1 first, then 1 with the flag.
    chunk.data[wire::kStatusWord] =
        offset == 0 ? stillToCome : stillToCome | wire::kStringContinued;
    if (!client.sendRequest(chunk)) {
      return std::nullopt;
    }
    offset += count;
  } while (offset < profile.size());
  wire::Request reply;
  // Takes the next bytes on the connection as the reply, so call this while no events are waiting
  // to be read.
  if (!client.read(&reply, sizeof(reply))) {
    return std::nullopt;
  }
  return reply;
}

// Floats travel as their bit pattern in a 32-bit word. A plain conversion would turn 0.5 into 0.
std::int32_t bitsOf(float value) {
  return std::bit_cast<std::int32_t>(value);
}

// Stages x's sensitivity and applies; the status of the apply.
std::int32_t raiseX(RawClient& tuner, float sensitivity) {
  const auto axis = tuner.request(wire::kTuneGetAxis, {0});
  EXPECT_TRUE(axis);
  // Starts from the axis as just read, so its other settings go back unchanged. The status word is
  // cleared because it still holds that reply's status.
  std::array<std::int32_t, 7> data = axis->data;
  data[1] = bitsOf(sensitivity);
  data[wire::kStatusWord] = 0;
  // Staging succeeds even for a value that is out of range; the refusal comes with the apply.
  EXPECT_EQ(tuner.request(wire::kTuneSetAxis, data)->data[wire::kStatusWord], wire::kSuccess);
  return tuner.request(wire::kTuneApply)->data[wire::kStatusWord];
}

// In a child that runs as nobody: 0 when a tuning client may watch but neither change settings
// nor have them read again.
int refusedTuning(const std::string& socketPath) {
  // No exception may leave this function, since it would unwind into the child's copy of the test
  // runner. The exit codes tell the parent what happened.
  try {
    RawClient tuner(socketPath);
    const auto watched = tuner.negotiate() == 1 ? watch(tuner, "FreeCAD") : std::nullopt;
    const auto apply = tuner.request(wire::kTuneApply);
    const auto reload = tuner.request(wire::kTuneReload);
    // Watching has to work, with word 1 of its reply saying that changes are not allowed, and both
    // requests that would change something must be refused.
    const bool refused = watched && watched->data[1] == 0 && apply &&
                         apply->data[wire::kStatusWord] == wire::kNotPermitted && reload &&
                         reload->data[wire::kStatusWord] == wire::kNotPermitted;
    return refused ? 0 : 11;
  } catch (const std::exception&) {
    return 12;
  }
}

class TuningTest : public testing::ServerTest {
 protected:
  ServerOptions tuningOptions() {
    ServerOptions options = defaultOptions();
    Shaping freecad;
    // Inverting y makes this profile's clients easy to tell apart from those that get the default
    // shaping.
    freecad.invert[1] = true;
    options.profiles = {{"FreeCAD", freecad}};
    // The counter is atomic, so the callback may run on another thread than the one that reads it.
    options.reload = [this] { ++reloads; };
    options.configFile = [] { return std::string("/etc/spcball/config.toml"); };
    return options;
  }

  std::atomic<int> reloads{0};
};

// With a server run by user 1000, only users 0 and 1000 pass. A peer whose credentials are unknown
// is refused like a stranger.
TEST(TuningPermission, OnlyRootAndTheServersOwnUserMayChangeSettings) {
  struct Case {
    std::optional<PeerCredentials> peer;
    bool allowed;
  };
  const uid_t server = 1000;
  for (const Case& c : {Case{PeerCredentials{1, 0}, true}, Case{PeerCredentials{1, 1000}, true},
                        Case{PeerCredentials{1, 1001}, false},
                        Case{PeerCredentials{1, kNobody}, false}, Case{std::nullopt, false}}) {
    EXPECT_EQ(mayChangeSettings(c.peer, server), c.allowed)
        << (c.peer ? std::to_string(c.peer->uid) : "no credentials");
  }
}

TEST_F(TuningTest, AChangeReachesTheWatchedProfilesClientsAtOnceAndNoOthers) {
  startServer(tuningOptions());
  RawClient tuner(socketPath());
  RawClient freecad(socketPath());
  RawClient unnamed(socketPath());
  for (RawClient* client : {&tuner, &freecad, &unnamed}) {
    ASSERT_EQ(client->negotiate(), 1);
  }
  ASSERT_TRUE(freecad.sendName("FreeCAD"));
  // The different spelling is deliberate: the reply below must still report the existing profile,
  // so case does not matter in names.
  const auto watched = watch(tuner, "freecad");
  ASSERT_TRUE(watched);
  EXPECT_EQ(watched->data[0], 1);  // the profile exists
  EXPECT_EQ(watched->data[1], 1);  // this process's user runs the server
  EXPECT_EQ(watched->data[wire::kStatusWord], wire::kSuccess);
  // Axis 1 is y, the one the profile inverts, with its sensitivity still at 1.
  EXPECT_EQ(tuner.request(wire::kTuneGetAxis, {1})->data,
            (std::array<std::int32_t, 7>{1, bitsOf(1.0f), 0, 1, 1, 0, 0}));

  // The tuning client gets the device's values first, then what the profile's clients get.
  postAt(driverEvent(100, 50, 0, 0, 0, 0), milliseconds(0));
  // Passing false leaves the period out of motion lines, but the device's own record still shows
  // it as its last number: 0 here, and 10 for the event posted 10 ms later.
  EXPECT_EQ(tuner.readEvents(2, false),
            (Strings{"kind 57600 100 50 0 0 0 0 0", "motion 100 -50 0 0 0 0"}));
  EXPECT_EQ(freecad.readEvents(1, false), (Strings{"motion 100 -50 0 0 0 0"}));
  EXPECT_EQ(unnamed.readEvents(1, false), (Strings{"motion 100 50 0 0 0 0"}));

  // The tuner has read both earlier events by now, so the next data on its connection is the reply
  // to this request.
  EXPECT_EQ(raiseX(tuner, 2.0f), wire::kSuccess);
  postAt(driverEvent(100, 50, 0, 0, 0, 0), milliseconds(10));
  // x doubles from 100 to 200 and y keeps the profile's inversion, while the unnamed client still
  // gets 100 and 50.
  EXPECT_EQ(freecad.readEvents(1, false), (Strings{"motion 200 -50 0 0 0 0"}));
  EXPECT_EQ(unnamed.readEvents(1, false), (Strings{"motion 100 50 0 0 0 0"}));
  EXPECT_EQ(tuner.readEvents(2, false),
            (Strings{"kind 57600 100 50 0 0 0 0 10", "motion 200 -50 0 0 0 0"}));
  EXPECT_TRUE(server().tunedLive());
  EXPECT_TRUE(logHas("changes the shaping of profile FreeCAD live"));

  // What the server is given next replaces the live change.
  server().setShaping(Shaping{}, {});
  EXPECT_FALSE(server().tunedLive());
}

TEST_F(TuningTest, ChangesToAProfileThatDoesNotExistCreateIt) {
  startServer(tuningOptions());
  RawClient tuner(socketPath());
  RawClient blender(socketPath());
  ASSERT_EQ(tuner.negotiate(), 1);
  ASSERT_EQ(blender.negotiate(), 1);
  ASSERT_TRUE(blender.sendName("blender"));
  const auto watched = watch(tuner, "blender");
  ASSERT_TRUE(watched);
  // Word 0 is 0 because there is no such profile yet. The apply creates it from default values, so
  // 10 * 3 gives 30 for the client that was already connected under that name.
  EXPECT_EQ(watched->data[0], 0);
  EXPECT_EQ(raiseX(tuner, 3.0f), wire::kSuccess);
  postAt(driverEvent(10, 0, 0, 0, 0, 0), milliseconds(0));
  EXPECT_EQ(blender.readEvents(1, false), (Strings{"motion 30 0 0 0 0 0"}));
}

TEST_F(TuningTest, AnInvalidShapingIsRefusedAndChangesNothing) {
  startServer(tuningOptions());
  RawClient tuner(socketPath());
  ASSERT_EQ(tuner.negotiate(), 1);
  ASSERT_TRUE(watch(tuner, ""));
  EXPECT_EQ(raiseX(tuner, 0.0f), wire::kFailure);
  EXPECT_FALSE(server().tunedLive());
  // The refused 0 does not stay staged: reading x again gives the sensitivity in force.
  EXPECT_EQ(tuner.request(wire::kTuneGetAxis, {0})->data[1], bitsOf(1.0f));
}

TEST_F(TuningTest, ReloadsAndNamesItsConfigurationFileForThoseWhoMayChangeSettings) {
  startServer(tuningOptions());
  RawClient tuner(socketPath());
  ASSERT_EQ(tuner.negotiate(), 1);
  EXPECT_EQ(tuner.requestText(wire::kTuneConfigFile), "/etc/spcball/config.toml");
  EXPECT_EQ(tuner.request(wire::kTuneReload)->data[wire::kStatusWord], wire::kSuccess);
  // Read right after the reply, so the callback must have run before the server answers.
  EXPECT_EQ(reloads, 1);
  // No profile was watched on this connection, so the log names [serve] itself.
  EXPECT_TRUE(logHas(" (pid " + std::to_string(::getpid()) + ", uid " + std::to_string(::getuid()) +
                     "): saved the shaping of [serve]"));
}

// A client of another user, from a child that becomes nobody: it may watch, not change.
TEST_F(TuningTest, AClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to connect as another user";
  }
  ServerOptions options = tuningOptions();
  // Connecting to a Unix socket needs write permission on it, which nobody gets only through the
  // bits for others.
  options.socketMode = 0666;
  startServer(options);
  const std::string directory = socketPath().substr(0, socketPath().rfind('/'));
  // Others also need search permission on the directory to reach the socket. Without it the child
  // could not connect and would exit with 12.
  ASSERT_EQ(::chmod(directory.c_str(), 0711), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is dropped before the user, because a process that is no longer root may not change
  // its group. _exit ends the child without running the parent's exit handlers and destructors a
  // second time.
  if (child == 0) {
    ::_exit(::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 ? refusedTuning(socketPath()) : 10);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // A status of 10 means the child could not become nobody, 11 that a reply was not as expected,
  // and 12 that an exception was thrown.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The server runs in the parent, so a reload asked for by the child would show up in this
  // counter.
  EXPECT_EQ(reloads, 0);
  EXPECT_FALSE(server().tunedLive());
}

}  // namespace
}  // namespace spcball::spnav
