// The simulator seen from a host: the tests open its device path as a serial port and speak the
// host's side of the protocol. Every wait is bounded.
#include "sim/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "sim/packets.h"
#include "tests/sim/wire.h"
#include "tests/support/time_limit.h"

namespace spcball::sim {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::bytesOf;
using Clock = std::chrono::steady_clock;
using spcball::testing::limitFor;

// The device answers a reset 20 ms later; its banner takes 100 ms at 9600 bit/s, 800 ms at 1200.
constexpr auto kBannerTime = 820ms;

const std::string kReset = "\r@RESET\r";
const std::vector<std::string> kSetupCommands{"\rCB\r",
                                              "\rMSS\r",
                                              std::string("\rP\x01\x0B\x00(\r", 7),
                                              std::string("\rFT\x00\r", 5),
                                              std::string("\rFB\x00\r", 5),
                                              std::string("\rFR\x00\r", 5)};
const std::vector<std::string> kSetupCommandsRecorded{"CB",      "MSS",     "P\\x01\\x0b\\x00(",
                                                      "FT\\x00", "FB\\x00", "FR\\x00"};

// The host's end of the line: raw, no flow control, reads that never wait.
class HostPort {
 public:
  explicit HostPort(const std::string& path, speed_t speed = B9600) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    openError_ = errno;
    if (fd_ < 0) {
      return;
    }
    termios settings{};
    ::tcgetattr(fd_, &settings);
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    ::cfsetispeed(&settings, speed);
    ::cfsetospeed(&settings, speed);
    ::tcsetattr(fd_, TCSANOW, &settings);
  }
  ~HostPort() { close(); }

  bool isOpen() const { return fd_ >= 0; }
  int openError() const { return openError_; }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  void write(const std::string& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Whatever has arrived, without waiting.
  Bytes readNow() {
    Bytes bytes;
    std::uint8_t chunk[4096];
    for (;;) {
      const ssize_t count = ::read(fd_, chunk, sizeof chunk);
      if (count <= 0) {
        return bytes;
      }
      bytes.insert(bytes.end(), chunk, chunk + count);
    }
  }

  // Reads until `enough` holds for what has arrived or `timeout` has passed.
  template <typename Condition>
  Bytes readUntil(Condition enough, std::chrono::milliseconds timeout) {
    Bytes bytes;
    const auto deadline = Clock::now() + timeout;
    while (!enough(bytes) && Clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      ::poll(&ready, 1, 20);
      const Bytes more = readNow();
      bytes.insert(bytes.end(), more.begin(), more.end());
    }
    return bytes;
  }

  // Reads until `count` bytes have arrived or `timeout` has passed.
  Bytes readAtLeast(std::size_t count, std::chrono::milliseconds timeout) {
    return readUntil([count](const Bytes& bytes) { return bytes.size() >= count; }, timeout);
  }

  // The answer to a reset, read until its last line has ended.
  Bytes readBanner() { return readUntil(testing::holdsWholeBanner, limitFor(kBannerTime)); }

  // The host's bring-up: clear the line, reset, wait for the whole answer, and set the device up
  // if it passes the reply test.
  bool bringUp() {
    readNow();
    write(kReset);
    if (!testing::passesReplyTest(readBanner())) {
      return false;
    }
    setUp();
    return true;
  }

  void setUp() {
    for (const std::string& command : kSetupCommands) {
      write(command);
    }
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int openError_ = 0;
};

class ScriptFile {
 public:
  explicit ScriptFile(const std::string& text) : path_(::testing::TempDir() + "sim_test_XXXXXX") {
    const int fd = ::mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  ~ScriptFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<Simulator> startSimulator(const SimulatorOptions& options) {
  std::string error;
  std::unique_ptr<Simulator> simulator = Simulator::start(options, error);
  EXPECT_TRUE(simulator) << error;
  return simulator;
}

Bytes concatenate(std::initializer_list<Packet> packets) {
  Bytes bytes;
  for (const Packet& packet : packets) {
    const Bytes wire = encodePacket(packet);
    bytes.insert(bytes.end(), wire.begin(), wire.end());
  }
  return bytes;
}

struct LineRate {
  speed_t speed;
  long bitsPerSecond;
};

class Handshake : public ::testing::TestWithParam<LineRate> {};

// The banner goes out at the rate the host set. A host reads once, 500 ms after its reset: at
// 1200 bits per second the banner is still on the line then, and the part the line has carried
// by that time must pass the reply test.
TEST_P(Handshake, TheBannerPassesTheReplyTestAndTheSetupIsRecorded) {
  const ScriptFile script("motion 0 0 0 0 0 0\n");
  SimulatorOptions options;
  options.scriptPath = script.path();
  options.loop = false;
  const auto simulator = startSimulator(options);
  ASSERT_TRUE(simulator);
  HostPort host(simulator->devicePath(), GetParam().speed);
  ASSERT_TRUE(host.isOpen()) << std::strerror(host.openError());

  const auto resetAt = Clock::now();
  host.write(kReset);
  const Bytes banner = host.readBanner();
  const auto bannerTook = Clock::now() - resetAt;
  ASSERT_TRUE(testing::holdsWholeBanner(banner));
  const auto bytes = static_cast<long>(banner.size());
  const std::chrono::microseconds byteTime{10'000'000 / GetParam().bitsPerSecond};
  EXPECT_GE(bannerTook, bytes * byteTime);
  // The device answers 20 ms after the reset; by the host's read the line has carried this much.
  const long carried = std::min(bytes, (500ms - 20ms) / byteTime);
  EXPECT_TRUE(testing::passesReplyTest(Bytes(banner.begin(), banner.begin() + carried)));
  host.setUp();
  ASSERT_TRUE(simulator->waitForScriptEnd(limitFor(500ms)));
  const SimulatorStats stats = simulator->stats();
  EXPECT_EQ(stats.setupCommands, kSetupCommandsRecorded);
  EXPECT_EQ(stats.resetsAnswered, 1u);
  EXPECT_EQ(stats.packetsSent, 1u);
}

INSTANTIATE_TEST_SUITE_P(Rates, Handshake,
                         ::testing::Values(LineRate{B9600, 9600}, LineRate{B1200, 1200}),
                         [](const ::testing::TestParamInfo<LineRate>& info) {
                           return std::to_string(info.param.bitsPerSecond);
                         });

// A device with a rate of its own answers a host at that rate as always, and one at another rate
// with noise, the same for the same seed.
TEST(Simulator, ADeviceAtItsOwnRateGarblesWhatItSendsToAHostAtAnother) {
  SimulatorOptions options;
  options.lineRate = 4800;
  options.faults.seed = 5;
  const auto resetReplyAt = [&](speed_t speed) {
    const auto simulator = startSimulator(options);
    EXPECT_TRUE(simulator);
    HostPort host(simulator->devicePath(), speed);
    host.write(kReset);
    Bytes reply;
    const auto deadline = Clock::now() + 5s;
    bool whole = false;
    while (!whole && Clock::now() < deadline) {
      whole = simulator->stats().resetsAnswered > 0;
      const Bytes more = whole ? host.readNow() : host.readAtLeast(1, 10ms);
      reply.insert(reply.end(), more.begin(), more.end());
    }
    return reply;
  };
  EXPECT_TRUE(testing::passesReplyTest(resetReplyAt(B4800)));
  for (const speed_t speed : {B1200, B9600, B19200}) {
    SCOPED_TRACE(speed);
    const Bytes garbled = resetReplyAt(speed);
    EXPECT_FALSE(garbled.empty());
    EXPECT_FALSE(testing::passesReplyTest(garbled));
    EXPECT_EQ(resetReplyAt(speed), garbled);
  }
}

TEST(Simulator, SendsNothingBeforeItIsResetAndSetUp) {
  const auto simulator = startSimulator({});
  ASSERT_TRUE(simulator);
  HostPort host(simulator->devicePath());
  ASSERT_TRUE(host.isOpen());
  EXPECT_TRUE(host.readAtLeast(1, 100ms).empty());
  host.write(kReset);
  const Bytes banner = host.readBanner();
  ASSERT_TRUE(testing::passesReplyTest(banner));
  EXPECT_EQ(banner.back(), '\r');
  EXPECT_EQ(simulator->stats().packetsSent, 0u);
}

// The script's packets arrive exactly as encoded, motion packets numbered from 1, and a second
// reset plays it again from the top.
TEST(Simulator, PlaysTheScriptExactlyAndAgainAfterEveryReset) {
  const ScriptFile script(
      "motion 100 -200 300 -400 500 -600\n"
      "buttons 0x0FFF\n"
      "key 1\n"
      "raw 58 5e 0d\n"
      "motion 13 4881 4883 94 10 -1   # values that travel escaped\n"
      "buttons 0x1E\n"
      "key 0\n");
  SimulatorOptions options;
  options.scriptPath = script.path();
  options.paced = false;
  options.loop = false;
  const auto simulator = startSimulator(options);
  ASSERT_TRUE(simulator);
  HostPort host(simulator->devicePath());
  ASSERT_TRUE(host.isOpen());

  Bytes expected = concatenate(
      {MotionPacket{1, {100, -200, 300, -400, 500, -600}}, ButtonPacket{0x0FFF}, KeyPacket{1}});
  const Bytes raw{0x58, 0x5E, 0x0D};
  expected.insert(expected.end(), raw.begin(), raw.end());
  const Bytes rest = concatenate(
      {MotionPacket{2, {13, 4881, 4883, 94, 10, -1}}, ButtonPacket{0x1E}, KeyPacket{0}});
  expected.insert(expected.end(), rest.begin(), rest.end());

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(host.bringUp());
    EXPECT_EQ(host.readAtLeast(expected.size(), limitFor(500ms)), expected);
    EXPECT_TRUE(host.readAtLeast(1, 50ms).empty());
  }
  EXPECT_TRUE(simulator->waitForScriptEnd(limitFor(500ms)));
  EXPECT_EQ(simulator->stats().packetsSent, 12u);
  EXPECT_EQ(simulator->stats().resetsAnswered, 2u);
}

// Paced a byte at a time, the line carries the same bytes; the sent hook sees every packet, as
// it was queued, once its CR has been written.
TEST(Simulator, BytePacingKeepsTheBytesAndTheHookSeesEveryPacketInOrder) {
  const ScriptFile script(
      "motion 100 -200 300 -400 500 -600\n"
      "buttons 0x0FFF\n"
      "motion 13 4881 4883 94 10 -1\n"
      "key 1\n");
  struct Sent {
    Packet packet;
    Clock::time_point at;
  };
  std::mutex mutex;
  std::vector<Sent> sent;
  SimulatorOptions options;
  options.scriptPath = script.path();
  options.bytePacing = true;
  options.loop = false;
  options.onPacketSent = [&](const Packet& packet, Clock::time_point at) {
    std::lock_guard lock(mutex);
    sent.push_back({packet, at});
  };
  const auto simulator = startSimulator(options);
  ASSERT_TRUE(simulator);
  HostPort host(simulator->devicePath());
  ASSERT_TRUE(host.isOpen());
  ASSERT_TRUE(host.bringUp());
  const std::vector<Packet> expected{MotionPacket{1, {100, -200, 300, -400, 500, -600}},
                                     ButtonPacket{0x0FFF},
                                     MotionPacket{2, {13, 4881, 4883, 94, 10, -1}}, KeyPacket{1}};
  const Bytes wire = concatenate({expected[0], expected[1], expected[2], expected[3]});
  EXPECT_EQ(host.readAtLeast(wire.size(), limitFor(500ms)), wire);
  ASSERT_TRUE(simulator->waitForScriptEnd(limitFor(500ms)));
  std::lock_guard lock(mutex);
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].packet, expected[i]) << i;
    if (i > 0) {
      EXPECT_GE(sent[i].at, sent[i - 1].at) << i;
    }
  }
}

// The host's bring-up closes the port and opens it again: nothing the device sent for the old
// session may reach the new one, which gets packets only after its own reset.
TEST(Simulator, ClosingThePortEndsTheSession) {
  SimulatorOptions options;
  options.paced = false;
  const auto simulator = startSimulator(options);
  ASSERT_TRUE(simulator);
  auto host = std::make_unique<HostPort>(simulator->devicePath());
  ASSERT_TRUE(host->bringUp());
  ASSERT_FALSE(host->readAtLeast(16, limitFor(500ms)).empty());

  host = std::make_unique<HostPort>(simulator->devicePath());
  EXPECT_TRUE(host->readAtLeast(1, 300ms).empty());

  ASSERT_TRUE(host->bringUp());
  const Bytes first = host->readAtLeast(16, limitFor(500ms));
  ASSERT_GE(first.size(), 16u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 16),
            encodePacket(MotionPacket{1, {0, 0, 0, 0, 0, 0}}));
}

// Noise and overlong runs come between packets and end in a CR, and none of their bytes is a
// packet type: whatever a host's framing cuts out of them, nothing decodes, and every packet of
// the script arrives whole and in order.
TEST(Simulator, NoiseAndOverlongRunsLeaveThePacketsWhole) {
  std::string text;
  std::vector<Packet> packets;
  for (int index = 0; index < 30; ++index) {
    const auto value = static_cast<std::int16_t>(index * 13);
    text += "motion " + std::to_string(value) + " 0 0 0 0 0\npause 15\n";
    packets.push_back(MotionPacket{static_cast<std::uint16_t>(index + 1), {value, 0, 0, 0, 0, 0}});
  }
  const ScriptFile script(text);
  SimulatorOptions options;
  options.scriptPath = script.path();
  options.paced = false;
  options.loop = false;
  options.faults.noiseBytesPerSecond = 400;
  options.faults.overlongRunsPerMinute = 300;
  const auto simulator = startSimulator(options);
  ASSERT_TRUE(simulator);
  HostPort host(simulator->devicePath());
  ASSERT_TRUE(host.bringUp());
  // Up to the last packet, and on to the end of a frame: noise goes on after it.
  const Bytes last = encodePacket(packets.back());
  const Bytes stream = host.readUntil(
      [&](const Bytes& bytes) {
        return std::search(bytes.begin(), bytes.end(), last.begin(), last.end()) != bytes.end() &&
               bytes.back() == 0x0D;
      },
      limitFor(1s));
  ASSERT_TRUE(simulator->waitForScriptEnd(limitFor(1s)));

  std::size_t junkFrames = 0;
  std::size_t matched = 0;
  for (auto start = stream.begin(); start != stream.end();) {
    const auto end = std::find(start, stream.end(), 0x0D);
    ASSERT_NE(end, stream.end()) << "the stream ends inside a frame";
    const Bytes frame(start, end + 1);
    start = end + 1;
    const Bytes plain = testing::unescape(frame);
    if (plain[0] == 'D' || plain[0] == '.' || plain[0] == 'K') {
      ASSERT_LT(matched, packets.size());
      EXPECT_EQ(frame, encodePacket(packets[matched])) << "packet " << matched;
      ++matched;
    } else {
      ++junkFrames;
    }
  }
  EXPECT_EQ(matched, packets.size());
  EXPECT_GE(junkFrames, 3u);
  EXPECT_GT(stream.size(), 2000u);
}

struct ReplyFault {
  const char* name;
  bool missing;
  std::chrono::milliseconds delay;
};

class ResetReplyFaults : public ::testing::TestWithParam<ReplyFault> {};

TEST_P(ResetReplyFaults, FailTheHostsReplyTest) {
  SimulatorOptions options;
  options.faults.resetReplyMissing = GetParam().missing;
  options.faults.resetReplyDelay = GetParam().delay;
  const auto simulator = startSimulator(options);
  ASSERT_TRUE(simulator);
  HostPort host(simulator->devicePath());
  const auto resetAt = Clock::now();
  host.write(kReset);
  if (GetParam().missing) {
    EXPECT_TRUE(host.readAtLeast(1, 1s).empty());
    return;
  }
  // The host reads once, 500 ms after its reset: nothing has come by then.
  const Bytes first = host.readAtLeast(1, limitFor(GetParam().delay));
  EXPECT_GE(Clock::now() - resetAt, GetParam().delay);
  Bytes late = host.readBanner();
  late.insert(late.begin(), first.begin(), first.end());
  EXPECT_TRUE(testing::passesReplyTest(late));
}

INSTANTIATE_TEST_SUITE_P(Faults, ResetReplyFaults,
                         ::testing::Values(ReplyFault{"Missing", true, 0ms},
                                           ReplyFault{"Late", false, 700ms}),
                         [](const ::testing::TestParamInfo<ReplyFault>& info) {
                           return info.param.name;
                         });

// Unplugging looks to the host like a USB adapter pulled out: a hang-up, end of file, a path
// that is gone; plugged in again, the same path leads to a device that answers.
TEST(Simulator, UnpluggingHangsUpAndPluggingInAgainServesTheSamePath) {
  SimulatorOptions options;
  options.paced = false;
  options.faults.unplugEvery = 600ms;
  // Gone this long, the path cannot slip past a test that looks for it right after the hang-up,
  // even on a busy machine.
  options.faults.unplugFor = 2s;
  const auto simulator = startSimulator(options);
  ASSERT_TRUE(simulator);
  HostPort host(simulator->devicePath());
  ASSERT_TRUE(host.isOpen());

  pollfd hungUp{host.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&hungUp, 1, static_cast<int>(limitFor(options.faults.unplugEvery).count())), 1);
  EXPECT_NE(hungUp.revents & POLLHUP, 0);
  std::uint8_t byte = 0;
  const ssize_t count = ::read(host.fd(), &byte, 1);
  EXPECT_TRUE(count == 0 || (count < 0 && errno == EIO));

  bool sawPathGone = false;
  std::unique_ptr<HostPort> replugged;
  for (const auto deadline = Clock::now() + limitFor(options.faults.unplugFor);
       Clock::now() < deadline;) {
    replugged = std::make_unique<HostPort>(simulator->devicePath());
    if (replugged->isOpen()) {
      break;
    }
    sawPathGone = sawPathGone || replugged->openError() == ENOENT;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(replugged->isOpen());
  EXPECT_TRUE(sawPathGone);

  replugged->write(kReset);
  EXPECT_TRUE(testing::passesReplyTest(replugged->readBanner()));
  EXPECT_GE(simulator->stats().unplugs, 1u);
}

// A port leaves exclusive mode at its last close, so a host killed with the port in exclusive
// mode does not lock out the one that comes after it (a service restarted after SIGKILL).
TEST(Simulator, AHostThatLeftItsExclusiveModeBehindDoesNotLockTheNextOneOut) {
  SimulatorOptions options;
  options.paced = false;
  const auto simulator = startSimulator(options);
  ASSERT_TRUE(simulator);
  {
    HostPort killed(simulator->devicePath());
    ASSERT_TRUE(killed.isOpen());
    ASSERT_EQ(::ioctl(killed.fd(), TIOCEXCL), 0);
  }
  const auto exclusive = [&] {
    HostPort next(simulator->devicePath());
    int state = -1;
    return next.isOpen() && ::ioctl(next.fd(), TIOCGEXCL, &state) == 0 && state != 0;
  };
  const auto deadline = Clock::now() + limitFor(1s);
  while (exclusive() && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(exclusive());
}

}  // namespace
}  // namespace spcball::sim
