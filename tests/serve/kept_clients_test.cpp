// Clients kept across a restart: a server stops with its clients' connections and state in a
// keeper, a new server takes them back, and each client goes on receiving exactly what it would
// have, without reconnecting.
#include "bridges/spnav/kept_clients.h"

#include <unistd.h>

#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridges/spnav/server.h"
#include "tests/serve/harness.h"
#include "tests/serve/raw_client.h"

namespace spcball::spnav {
namespace {

using std::chrono::milliseconds;
using testing::driverEvent;
using testing::RawClient;
using testing::waitUntil;
using Strings = std::vector<std::string>;

std::int32_t bitsOf(float value) {
  return std::bit_cast<std::int32_t>(value);
}

// What systemd's file descriptor store does for the service: it holds a copy of each connection
// it is given until told to let it go, and hands copies to the next process.
class FakeKeeper : public ClientKeeper {
 public:
  ~FakeKeeper() override {
    for (const auto& [id, fd] : connections_) {
      ::close(fd);
    }
  }

  void keep(unsigned id, int fd) override {
    std::lock_guard lock(mutex_);
    connections_[id] = ::dup(fd);
  }
  void forget(unsigned id) override {
    std::lock_guard lock(mutex_);
    if (const auto kept = connections_.find(id); kept != connections_.end()) {
      ::close(kept->second);
      connections_.erase(kept);
    }
  }
  void save(std::span<const std::byte> state) override {
    std::lock_guard lock(mutex_);
    if (!frozen_) {
      state_.assign(state.begin(), state.end());
    }
  }
  // From now on it keeps the state it has, as when the server's process is killed: what the
  // server saves as it stops never comes.
  void freeze() {
    std::lock_guard lock(mutex_);
    frozen_ = true;
  }

  KeptClients handOver() {
    std::lock_guard lock(mutex_);
    KeptClients kept;
    for (const auto& [id, fd] : connections_) {
      kept.connections.push_back({id, ::dup(fd)});
    }
    kept.state = state_;
    return kept;
  }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  int connection(unsigned id) {
    std::lock_guard lock(mutex_);
    return connections_.at(id);
  }
  ClientStates states() {
    std::lock_guard lock(mutex_);
    return std::get<ClientStates>(decodeClientStates(state_));
  }
  void setStates(const ClientStates& states) {
    std::lock_guard lock(mutex_);
    state_ = encodeClientStates(states);
  }
  std::vector<std::byte>& state() { return state_; }

 private:
  std::mutex mutex_;
  std::map<unsigned, int> connections_;
  std::vector<std::byte> state_;
  bool frozen_ = false;
};

// A base of its own, so that it outlives the server, which may call it to the last.
struct WithKeeper {
  FakeKeeper keeper_;
};

class KeptClientsTest : protected WithKeeper, public testing::ServerTest {
 protected:
  // FreeCAD's profile halves the motion.
  ServerOptions keptOptions() {
    ServerOptions options = defaultOptions();
    Shaping freecad = options.shaping;
    freecad.sensitivity = 0.5f;
    options.profiles = {{"FreeCAD", freecad}};
    options.keeper = &keeper_;
    options.firstWordGrace = milliseconds(50);
    return options;
  }

  // Stops the server and starts another from what the keeper holds.
  void restart() {
    server().stop();
    ServerOptions options = keptOptions();
    options.kept = keeper_.handOver();
    startServer(std::move(options));
  }

  std::size_t logCount(const std::string& piece) const {
    std::size_t count = 0;
    for (const std::string& line : logLines()) {
      count += line.find(piece) != std::string::npos ? 1 : 0;
    }
    return count;
  }
};

struct RestartCase {
  const char* what;
  int protocol;
  std::string name;  // empty: none given
  // The stop came 12 bytes into a press of button 5, which the client then had in part.
  bool halfRecord;
  // The client had sent the first part of a request, and sends the rest after the restart.
  bool halfRequest;
  // A motion of 10 on x, after the restart, as the client receives it.
  int shapedX;
  // The server's process was killed: the next one has only what it saved while it ran.
  bool killed = false;
};

void PrintTo(const RestartCase& c, std::ostream* out) {
  *out << c.what;
}

class KeptClientsTableTest : public KeptClientsTest,
                             public ::testing::WithParamInterface<RestartCase> {};

TEST_P(KeptClientsTableTest, EachClientGoesOnReceivingExactlyWhatItWouldHave) {
  const RestartCase& c = GetParam();
  startServer(keptOptions());
  RawClient client(socketPath());
  ASSERT_TRUE(waitForAccepted(1));
  if (c.protocol == 1) {
    ASSERT_EQ(client.negotiate(1), 1);
    ASSERT_TRUE(client.request(wire::kSetSensitivity, {bitsOf(2.0f)}));
  } else {
    ASSERT_TRUE(client.sendWord(static_cast<std::uint32_t>(bitsOf(2.0f))));
  }
  if (!c.name.empty()) {
    ASSERT_TRUE(client.sendName(c.name));
    ASSERT_TRUE(waitUntil([&] { return logCount(": profile") + logCount(": no profile") == 1; }));
  }
  ASSERT_TRUE(client.waitUntilTaken());
  postAt(driverEvent(1, 0, 0, 0, 0, 0), milliseconds(0));
  postAt(driverEvent(1, 0, 0, 0, 0, 0, 1u << 3), milliseconds(10));
  ASSERT_EQ(client.readEvents(2, false).size(), 2u);

  wire::Request request;
  request.type = wire::kRequestTag | wire::kGetSensitivity;
  const auto half = static_cast<std::uint32_t>(bitsOf(4.0f));
  if (c.halfRequest) {
    if (c.protocol == 1) {
      ASSERT_TRUE(client.send(&request, 12));
    } else {
      ASSERT_TRUE(client.send(&half, 2));
    }
    ASSERT_TRUE(client.waitUntilTaken());
  }
  if (c.killed) {
    // Killed after saving what it did last: one killed between a write and the save after it
    // would send that record again, and one killed between a read and its save would lose it.
    const std::size_t halfSent = !c.halfRequest ? 0 : c.protocol == 1 ? 12 : 2;
    ASSERT_TRUE(waitUntil([&] {
      const ClientStates states = keeper_.states();
      return states.contains(1) && states.at(1).pending.empty() &&
             states.at(1).partialRequest.size() == halfSent;
    }));
    keeper_.freeze();
  }
  server().stop();
  if (c.halfRecord) {
    // As a server that had written 12 bytes of the press when it stopped would have left it.
    const wire::Record press = {wire::kPressEvent, 5};
    ASSERT_EQ(::write(keeper_.connection(1), &press, 12), 12);
    ClientStates states = keeper_.states();
    OutgoingMessage rest;
    rest.kind = OutgoingMessage::Kind::kReply;
    rest.size = wire::kRecordSize - 12;
    std::memcpy(rest.bytes.data(), reinterpret_cast<const std::byte*>(&press) + 12, rest.size);
    auto& pending = states.at(1).pending;
    pending.insert(pending.begin(), rest);
    states.at(1).heldButtons |= 1u << 5;
    keeper_.setStates(states);
  }
  restart();

  // The client learns that the buttons it was told are held are not, as when the device is lost.
  EXPECT_EQ(client.readEvents(c.halfRecord ? 3 : 1, false),
            c.halfRecord ? (Strings{"press 5", "release 3", "release 5"}) : Strings{"release 3"});
  if (c.halfRequest) {
    if (c.protocol == 1) {
      ASSERT_TRUE(client.send(reinterpret_cast<const std::byte*>(&request) + 12, 20));
      const auto reply = client.readRecord();
      ASSERT_TRUE(reply);
      EXPECT_EQ((*reply)[0], static_cast<std::int32_t>(request.type));
      EXPECT_EQ((*reply)[1], bitsOf(2.0f));
    } else {
      ASSERT_TRUE(client.send(reinterpret_cast<const std::byte*>(&half) + 2, 2));
      ASSERT_TRUE(client.waitUntilTaken());
    }
  }
  postAt(driverEvent(10, 0, 0, 0, 0, 0), milliseconds(100));
  postAt(driverEvent(10, 0, 0, 0, 0, 0, 1u << 7), milliseconds(110));
  EXPECT_EQ(client.readEvents(2, false),
            (Strings{"motion " + std::to_string(c.shapedX) + " 0 0 0 0 0", "press 7"}));
  EXPECT_EQ(logCount("kept across the restart"), 1u);
  // The profile is the same: nothing to tell again.
  EXPECT_EQ(logCount(": profile") + logCount(": no profile"), c.name.empty() ? 0u : 1u);
  EXPECT_EQ(logCount("cannot be read"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, KeptClientsTableTest,
    ::testing::Values(
        RestartCase{"Version0", 0, "", false, false, 20},
        RestartCase{"Version0HalfASensitivitySent", 0, "", false, true, 40},
        RestartCase{"Version0HalfARecordWritten", 0, "", true, false, 20},
        RestartCase{"Version1Unnamed", 1, "", false, false, 20},
        RestartCase{"Version1NamedWithAProfile", 1, "FreeCAD", false, false, 10},
        RestartCase{"Version1NamedWithoutAProfile", 1, "Blender", false, false, 20},
        RestartCase{"Version1HalfARequestSent", 1, "FreeCAD", false, true, 10},
        RestartCase{"Version1HalfARecordWritten", 1, "FreeCAD", true, false, 10},
        RestartCase{"Version1HalfOfBoth", 1, "", true, true, 20},
        RestartCase{"Version0HalfASensitivitySentKilled", 0, "", false, true, 40, true},
        RestartCase{"Version1HalfARequestSentKilled", 1, "FreeCAD", false, true, 10, true},
        RestartCase{"Version1HalfARecordWrittenKilled", 1, "Blender", true, false, 20, true}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.what; });

// As `spcball serve` stops: the buttons held are released first, and not again after the restart.
TEST_F(KeptClientsTest, ButtonsReleasedAtTheStopAreNotReleasedAgain) {
  startServer(keptOptions());
  RawClient client(socketPath());
  ASSERT_EQ(client.negotiate(1), 1);
  postAt(driverEvent(0, 0, 0, 0, 0, 0, 1u << 3), milliseconds(0));
  ASSERT_EQ(client.readEvents(1, false), Strings{"press 3"});
  server().releaseButtons();
  restart();
  postAt(driverEvent(10, 0, 0, 0, 0, 0), milliseconds(100));
  postAt(driverEvent(10, 0, 0, 0, 0, 0, 1u << 7), milliseconds(110));
  EXPECT_EQ(client.readEvents(3, false), (Strings{"release 3", "motion 10 0 0 0 0 0", "press 7"}));
}

TEST_F(KeptClientsTest, StateOfAnotherVersionKeepsTheClientsWithDefaultSettings) {
  startServer(keptOptions());
  RawClient client(socketPath());
  ASSERT_EQ(client.negotiate(1), 1);
  ASSERT_TRUE(client.sendName("FreeCAD"));
  ASSERT_TRUE(client.request(wire::kSetSensitivity, {bitsOf(2.0f)}));
  server().stop();
  // The format's version follows its eight-byte mark.
  ASSERT_GT(keeper_.state().size(), 12u);
  keeper_.state()[8] = std::byte{99};
  restart();

  const auto reply = client.request(wire::kGetSensitivity);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data[0], bitsOf(1.0f));
  postAt(driverEvent(10, 0, 0, 0, 0, 0), milliseconds(0));
  EXPECT_EQ(client.readEvents(1, false), Strings{"motion 10 0 0 0 0 0"});
  EXPECT_EQ(logCount("the clients' state from before the restart cannot be read (it is of format "
                     "99, and this spcball reads format 1): serving them on with the default "
                     "settings, as protocol 1 clients"),
            1u);
}

TEST_F(KeptClientsTest, AClientThatLeavesIsLetGoOfAndTheOthersStay) {
  startServer(keptOptions());
  auto leaving = std::make_unique<RawClient>(socketPath());
  RawClient staying(socketPath());
  ASSERT_TRUE(waitForAccepted(2));
  ASSERT_EQ(keeper_.connections(), 2u);
  leaving.reset();
  // Its connection is let go of, and then its state.
  ASSERT_TRUE(waitUntil([&] { return keeper_.connections() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return keeper_.states().size() == 1; }));
  restart();
  EXPECT_EQ(server().stats().clients, 1u);
}

// A client with something in every field.
Session::Snapshot everyField() {
  Session::Snapshot client;
  client.protocol = Session::Protocol::kVersion1;
  client.started = true;
  client.sensitivity = 0.25f;
  client.eventMask = wire::kMaskButton;
  client.name = "FreeCAD";
  client.nameInProgress = "Free";
  client.nameStillToCome = 3;
  client.profileName = "Free*";
  client.programIdentified = true;
  client.programNames = {"freecad", "FreeCAD"};
  client.heldButtons = 0x801;
  client.partialRequest = {std::byte{1}, std::byte{2}};
  client.pending = {OutgoingMessage::word(0x7faa5501),
                    OutgoingMessage::record(OutgoingMessage::Kind::kButton, {1, 11})};
  client.refusalLogged = true;
  client.namesLogged = 5;
  return client;
}

TEST(ClientStateTest, ReadsBackWhatItWrote) {
  const ClientStates states = {{3, everyField()}, {7, Session::Snapshot{}}};
  const auto decoded = decodeClientStates(encodeClientStates(states));
  ASSERT_TRUE(std::holds_alternative<ClientStates>(decoded));
  EXPECT_EQ(std::get<ClientStates>(decoded), states);
}

// Whatever the damage, the state is refused or reads as one that writes back as it read.
TEST(ClientStateTest, ADamagedStateIsRefusedOrReadsAsAWholeOne) {
  const std::vector<std::byte> state = encodeClientStates({{3, everyField()}, {7, {}}});
  for (std::size_t cut = 0; cut < state.size(); ++cut) {
    EXPECT_TRUE(
        std::holds_alternative<ClientStateFault>(decodeClientStates(std::span(state).first(cut))))
        << "cut at " << cut;
  }
  for (std::size_t at = 0; at < state.size(); ++at) {
    for (const std::byte value : {std::byte{0}, std::byte{0xff}, state[at] ^ std::byte{1}}) {
      std::vector<std::byte> damaged = state;
      damaged[at] = value;
      const auto decoded = decodeClientStates(damaged);
      if (const auto* states = std::get_if<ClientStates>(&decoded)) {
        const auto again = decodeClientStates(encodeClientStates(*states));
        ASSERT_TRUE(std::holds_alternative<ClientStates>(again)) << "byte " << at;
        EXPECT_EQ(std::get<ClientStates>(again), *states) << "byte " << at;
      }
    }
  }
}

TEST(ClientStateTest, RefusesAStateCutShortOrOfAnotherKind) {
  std::vector<std::byte> state = encodeClientStates({{1, Session::Snapshot{}}});
  state.pop_back();
  const auto cut = decodeClientStates(state);
  ASSERT_TRUE(std::holds_alternative<ClientStateFault>(cut));
  EXPECT_EQ(std::get<ClientStateFault>(cut).reason, "it ends early");
  const std::string other = "not a state of ours";
  const auto foreign = decodeClientStates(std::as_bytes(std::span(other)));
  ASSERT_TRUE(std::holds_alternative<ClientStateFault>(foreign));
  EXPECT_EQ(std::get<ClientStateFault>(foreign).reason, "it is not spcball's");
}

}  // namespace
}  // namespace spcball::spnav
