// The server shaping each client by the profile its name chooses: records, configuration
// requests, renaming mid-stream, and profiles replaced while clients are connected.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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

float floatOf(std::int32_t bits) {
  return std::bit_cast<float>(bits);
}

// A connection that a child process makes and hands over, as a program does that passes its
// socket to another and exits; the child stays until letExit().
class HandedOver {
 public:
  explicit HandedOver(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    int pair[2];
    int hold[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
        ::pipe2(hold, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(pair[0]);
      ::close(hold[1]);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address))) {
        ::_exit(1);
      }
      sendDescriptor(pair[1], fd);
      char byte = 0;
      while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(pair[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    fd_ = receiveDescriptor(pair[0]);
    ::close(pair[0]);
  }
  ~HandedOver() { letExit(); }
  HandedOver(const HandedOver&) = delete;
  HandedOver& operator=(const HandedOver&) = delete;

  int descriptor() const { return fd_; }
  void letExit() {
    if (hold_ >= 0) {
      ::close(hold_);
      hold_ = -1;
      ::waitpid(child_, nullptr, 0);
    }
  }

 private:
  // One byte, and room for one descriptor beside it.
  struct DescriptorMessage {
    DescriptorMessage() {
      header.msg_iov = &data;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof(control);
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;

    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
  };

  static void sendDescriptor(int channel, int fd) {
    DescriptorMessage message;
    cmsghdr* header = CMSG_FIRSTHDR(&message.header);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    static_cast<void>(::sendmsg(channel, &message.header, 0));
  }
  static int receiveDescriptor(int channel) {
    DescriptorMessage message;
    const cmsghdr* header = ::recvmsg(channel, &message.header, MSG_CMSG_CLOEXEC) == 1
                                ? CMSG_FIRSTHDR(&message.header)
                                : nullptr;
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
      throw std::runtime_error("the child handed over no connection");
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    return fd;
  }

  pid_t child_ = -1;
  int hold_ = -1;
  int fd_ = -1;
};

// [serve]: a dead zone of 10. FreeCAD: x inverted, half as fast. blender*: twice as fast, c
// nowhere.
class ProfileServingTest : public testing::ServerTest {
 protected:
  ServerOptions profileOptions() const {
    ServerOptions options = defaultOptions();
    options.shaping.deadZone.fill(10);
    Shaping freecad = options.shaping;
    freecad.invert[0] = true;
    freecad.sensitivity = 0.5f;
    Shaping blender = options.shaping;
    blender.sensitivity = 2.0f;
    blender.axisMap[5] = kNoAxis;
    options.profiles = {{"FreeCAD", freecad}, {"blender*", blender}};
    return options;
  }

  std::size_t logCount(const std::string& piece) const {
    std::size_t count = 0;
    for (const std::string& line : logLines()) {
      count += line.find(piece) != std::string::npos ? 1 : 0;
    }
    return count;
  }
};

TEST_F(ProfileServingTest, EachClientGetsItsProfilesRecordsAndConfiguration) {
  startServer(profileOptions());
  RawClient freecad(socketPath());
  RawClient blender(socketPath());
  RawClient unnamed(socketPath());
  RawClient unknown(socketPath());
  for (RawClient* client : {&freecad, &blender, &unnamed, &unknown}) {
    ASSERT_EQ(client->negotiate(), 1);
  }
  ASSERT_TRUE(freecad.sendName("freecad"));  // any case
  ASSERT_TRUE(blender.sendName("blender-4.2"));
  ASSERT_TRUE(unknown.sendName("inkscape"));

  // Answered after the name, on the same connection: the profile is in force for both.
  EXPECT_EQ(floatOf(freecad.request(wire::kGetGlobalSensitivity).value().data[0]), 0.5f);
  EXPECT_EQ(floatOf(blender.request(wire::kGetGlobalSensitivity).value().data[0]), 2.0f);
  EXPECT_EQ(floatOf(unnamed.request(wire::kGetGlobalSensitivity).value().data[0]), 1.0f);
  EXPECT_EQ(floatOf(unknown.request(wire::kGetGlobalSensitivity).value().data[0]), 1.0f);
  EXPECT_EQ(freecad.request(wire::kGetInvert).value().data,
            (std::array<std::int32_t, 7>{1, 0, 0, 0, 0, 0, wire::kSuccess}));
  EXPECT_EQ(unnamed.request(wire::kGetInvert).value().data[0], 0);
  EXPECT_EQ(blender.request(wire::kGetAxisMap, {5}).value().data[1], kNoAxis);
  EXPECT_EQ(freecad.request(wire::kGetAxisMap, {5}).value().data[1], 5);
  EXPECT_EQ(blender.request(wire::kGetDeadZone, {2}).value().data[1], 10);
  EXPECT_EQ(floatOf(blender.request(wire::kGetAxisSensitivity).value().data[5]), 1.0f);

  postAt(driverEvent(100, 5, -40, 20, 0, 300), milliseconds(0));
  EXPECT_EQ(freecad.readEvents(1), (Strings{"motion -50 0 -20 10 0 150 0"}));
  EXPECT_EQ(blender.readEvents(1), (Strings{"motion 200 0 -80 40 0 0 0"}));
  EXPECT_EQ(unnamed.readEvents(1), (Strings{"motion 100 0 -40 20 0 300 0"}));
  EXPECT_EQ(unknown.readEvents(1), (Strings{"motion 100 0 -40 20 0 300 0"}));

  ASSERT_TRUE(waitUntil([&] { return logCount("\"inkscape\"") == 1; }));
  const std::string credentials =
      " (pid " + std::to_string(::getpid()) + ", uid " + std::to_string(::getuid()) + "): ";
  EXPECT_EQ(logCount("client 1 \"freecad\"" + credentials + "profile \"FreeCAD\" (by name)"), 1u);
  EXPECT_EQ(logCount("client 2 \"blender-4.2\"" + credentials + "profile \"blender*\" (by name)"),
            1u);
  EXPECT_EQ(logCount("client 4 \"inkscape\"" + credentials + "no profile; the [serve] shaping"),
            1u);
  EXPECT_EQ(logCount("client 3 \""), 0u);
}

TEST_F(ProfileServingTest, RenamingSwitchesProfileAtARecordBoundaryLosingAndDoublingNothing) {
  startServer(profileOptions());
  RawClient client(socketPath());
  ASSERT_EQ(client.negotiate(), 1);
  // The shaping of each record, told by x: unshaped, FreeCAD's (inverted, halved) or blender's.
  enum Shaped { kGlobal, kFreecad, kBlender };
  std::vector<Shaped> shapedBy;
  const auto post = [&](int first, int last) {
    for (int number = first; number <= last; ++number) {
      server().post(driverEvent(number * 20, 0, 0, 0, 0, 0), Server::Clock::now());
    }
  };
  const auto read = [&](int first, int last) {
    for (int number = first; number <= last; ++number) {
      const auto record = client.readRecord();
      ASSERT_TRUE(record) << "record " << number << " lost";
      const std::int32_t x = (*record)[1];
      if (x == number * 20) {
        shapedBy.push_back(kGlobal);
      } else if (x == -number * 10) {
        shapedBy.push_back(kFreecad);
      } else {
        ASSERT_EQ(x, number * 40) << "record " << number << " lost, doubled or misshaped";
        shapedBy.push_back(kBlender);
      }
    }
  };

  post(1, 50);
  read(1, 50);
  // Each name goes in while records stream; it takes effect from some record on, for good.
  for (const std::string name : {"FreeCAD", "blender-4.2"}) {
    const int first = static_cast<int>(shapedBy.size()) + 1;
    std::thread poster([&] { post(first, first + 99); });
    ASSERT_TRUE(client.sendName(name));
    poster.join();
    read(first, first + 99);
    // Once this is answered the name has been taken: every record from here on is shaped by it.
    ASSERT_TRUE(client.request(wire::kGetGlobalSensitivity));
    post(first + 100, first + 149);
    read(first + 100, first + 149);
  }
  EXPECT_TRUE(client.silentFor(milliseconds(50)));

  ASSERT_EQ(shapedBy.size(), 350u);
  EXPECT_TRUE(std::is_sorted(shapedBy.begin(), shapedBy.end()));
  EXPECT_EQ(std::count(shapedBy.begin(), shapedBy.begin() + 50, kGlobal), 50);
  EXPECT_EQ(std::count(shapedBy.begin() + 150, shapedBy.begin() + 200, kFreecad), 50);
  EXPECT_EQ(std::count(shapedBy.begin() + 300, shapedBy.end(), kBlender), 50);
  // Once per name: sending the same name again is not a change.
  ASSERT_TRUE(client.sendName("blender-4.2"));
  ASSERT_TRUE(client.request(wire::kGetGlobalSensitivity));
  EXPECT_EQ(logCount("client 1 \"FreeCAD\""), 1u);
  EXPECT_EQ(logCount("client 1 \"blender-4.2\""), 1u);
}

// Most applications give no name: the names of their program choose for them, learnt once, at
// the first record or at the first request that reads the shaping; a name a client gives wins.
TEST_F(ProfileServingTest, AClientWithoutANameGetsItsProgramsProfileLearntOnceAtItsFirstRecord) {
  ServerOptions options = profileOptions();
  std::mutex mutex;
  Strings running{"python3"};  // what the program is called before it renames itself
  std::vector<long> lookedUp;
  options.programNames = [&](long pid) {
    std::lock_guard lock(mutex);
    lookedUp.push_back(pid);
    return running;
  };
  startServer(options);
  RawClient unnamed(socketPath());
  RawClient named(socketPath());
  RawClient asking(socketPath());
  for (RawClient* client : {&unnamed, &named, &asking}) {
    ASSERT_EQ(client->negotiate(), 1);
  }
  ASSERT_TRUE(named.sendName("FreeCAD"));
  ASSERT_TRUE(waitUntil([&] { return logCount("profile \"FreeCAD\" (by name)") == 1; }));
  {
    std::lock_guard lock(mutex);
    running = {"blender-3.4", "blender"};  // comm, and the base name of argv[0]
  }
  // Asked before any record: the answer is the program's profile's.
  EXPECT_EQ(floatOf(asking.request(wire::kGetGlobalSensitivity).value().data[0]), 2.0f);

  postAt(driverEvent(100, 5, -40, 20, 0, 300), milliseconds(0));
  EXPECT_EQ(unnamed.readEvents(1), (Strings{"motion 200 0 -80 40 0 0 0"}));
  EXPECT_EQ(named.readEvents(1), (Strings{"motion -50 0 -20 10 0 150 0"}));
  EXPECT_EQ(asking.readEvents(1), (Strings{"motion 200 0 -80 40 0 0 0"}));
  {
    std::lock_guard lock(mutex);
    running = {"FreeCAD"};
  }
  postAt(driverEvent(100, 0, 0, 0, 0, 0), milliseconds(10));
  EXPECT_EQ(unnamed.readEvents(1), (Strings{"motion 200 0 0 0 0 0 10"}));
  const std::string credentials =
      " (pid " + std::to_string(::getpid()) + ", uid " + std::to_string(::getuid()) + "): ";
  for (const char* client : {"client 1", "client 3"}) {
    EXPECT_EQ(logCount(client + credentials + "profile \"blender*\" (by program)"), 1u);
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(lookedUp, (std::vector<long>{::getpid(), ::getpid()}))
        << "once for each client without a name";
  }

  ASSERT_TRUE(unnamed.sendName("FreeCAD"));
  ASSERT_TRUE(unnamed.request(wire::kGetGlobalSensitivity));
  postAt(driverEvent(100, 0, 0, 0, 0, 0), milliseconds(20));
  EXPECT_EQ(unnamed.readEvents(1), (Strings{"motion -50 0 0 0 0 0 10"}));
  EXPECT_EQ(logCount("client 1 \"FreeCAD\"" + credentials + "profile \"FreeCAD\" (by name)"), 1u);
}

// The names are read by the pid of the process that connected: once that process has gone, the
// program that has its pid now (here FreeCAD, for any pid) lends the client nothing.
TEST_F(ProfileServingTest, AProgramsNamesCountOnlyWhileTheProcessThatConnectedRuns) {
  ServerOptions options = profileOptions();
  options.programNames = [](long) { return Strings{"FreeCAD"}; };
  startServer(options);
  const struct {
    const char* name;
    bool exitsFirst;
    const char* motion;
  } cases[] = {
      {"its process still runs: FreeCAD's profile", false, "motion -50 0 -20 10 0 150"},
      {"its process has gone: the [serve] shaping", true, "motion 100 0 -40 20 0 300"},
  };
  int posted = 0;
  for (const auto& c : cases) {
    HandedOver handed(socketPath());
    RawClient client(RawClient::Connected{handed.descriptor()});
    ASSERT_EQ(client.negotiate(), 1) << c.name;
    if (c.exitsFirst) {
      handed.letExit();
    }
    postAt(driverEvent(100, 5, -40, 20, 0, 300), milliseconds(10 * posted++));
    EXPECT_EQ(client.readEvents(1, false), (Strings{c.motion})) << c.name;
  }
}

TEST_F(ProfileServingTest, NewProfilesApplyToConnectedClientsFromTheNextRecord) {
  ServerOptions options = profileOptions();
  const std::vector<Profile> original = options.profiles;
  options.profiles.pop_back();  // no blender* yet
  startServer(options);
  RawClient blender(socketPath());
  RawClient freecad(socketPath());
  ASSERT_EQ(blender.negotiate(), 1);
  ASSERT_EQ(freecad.negotiate(), 1);
  ASSERT_TRUE(blender.sendName("blender"));
  ASSERT_TRUE(freecad.sendName("FreeCAD"));
  ASSERT_TRUE(waitUntil([&] { return logCount("): ") == 2; }));
  postAt(driverEvent(100, 0, 0, 0, 0, 300), milliseconds(0));
  EXPECT_EQ(blender.readEvents(1), (Strings{"motion 100 0 0 0 0 300 0"}));

  server().setShaping(options.shaping, original);
  Shaping invalid;
  invalid.axisMap[0] = 1;
  EXPECT_THROW(server().setShaping(options.shaping, {{"blender", invalid}}), std::invalid_argument);
  EXPECT_THROW(server().setShaping(options.shaping, {{"FreeCAD", {}}, {"freecad", {}}}),
               std::invalid_argument);
  ASSERT_TRUE(waitUntil([&] { return logCount("profile \"blender*\" (by name)") == 1; }));
  postAt(driverEvent(100, 0, 0, 0, 0, 300), milliseconds(10));
  EXPECT_EQ(blender.readEvents(1), (Strings{"motion 200 0 0 0 0 0 10"}));
  EXPECT_EQ(freecad.readEvents(2),
            (Strings{"motion -50 0 0 0 0 150 0", "motion -50 0 0 0 0 150 10"}));
  // Only a client whose profile changed is logged again.
  EXPECT_EQ(logCount("\"FreeCAD\""), 1u);

  server().setShaping(Shaping{}, {});
  ASSERT_TRUE(waitUntil([&] { return logCount("no profile") == 3; }));
  postAt(driverEvent(5, 0, 0, 0, 0, 0), milliseconds(20));
  EXPECT_EQ(blender.readEvents(1), (Strings{"motion 5 0 0 0 0 0 10"}));
}

}  // namespace
}  // namespace spcball::spnav
