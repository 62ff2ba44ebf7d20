// End-to-end: the real `spcball serve` binary against hostile clients and a hostile system, with
// a well-behaved client reading beside them that must get every event of a scripted device
// exactly. Runs that serve events wait for the real bring-up (about 5.5 s).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/serve/harness.h"
#include "tests/serve/raw_client.h"
#include "tests/serve/spnav_client.h"
#include "tests/support/terminal.h"
#include "tests/tools/device_link.h"
#include "tests/tools/process.h"
#include "tests/tools/serve_fixture.h"

namespace spcball::tools {
namespace {

namespace wire = spnav::wire;
using spcball::testing::Terminal;
using spnav::testing::RawClient;
using spnav::testing::waitUntil;
using testing::DeviceLink;
using ::testing::HasSubstr;
using testing::Process;
using Strings = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kBinary = SPCBALL_BINARY;
constexpr seconds kBringUpTimeout{30};

// The device's own values reach the clients, so that they are the script's.
constexpr const char* kRawValues = "[serve]\nfull_scale = \"raw\"\n";

// A steady walk of x, 20 ms a step, with button 0 pressed and let go every 50 steps, then a long
// pause so that the device sends nothing more while the test runs.
struct ScriptedRun {
  std::string script;
  Strings records;
};

ScriptedRun steadyWalk(int steps) {
  ScriptedRun run;
  for (int step = 1; step <= steps; ++step) {
    run.script += "motion " + std::to_string(step) + " 0 0 0 0 0\npause 20\n";
    run.records.push_back("motion " + std::to_string(step) + " 0 0 0 0 0");
    if (step % 50 == 0) {
      run.script += "buttons 0x001\npause 20\nbuttons 0\npause 20\n";
      run.records.push_back("press 0");
      run.records.push_back("release 0");
    }
  }
  run.script += "pause 600000\n";
  return run;
}

// The read end of a pipe, drained into a string by a thread of its own once asked to.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0); }
  ~Pipe() {
    closeWriteEnd();
    if (drainer_.joinable()) {
      drainer_.join();
    }
    ::close(ends_[0]);
  }
  int writeEnd() const { return ends_[1]; }
  void closeWriteEnd() {
    if (ends_[1] >= 0) {
      ::close(ends_[1]);
      ends_[1] = -1;
    }
  }
  void startDraining() {
    drainer_ = std::thread([this] {
      char buffer[4096];
      for (ssize_t count; (count = ::read(ends_[0], buffer, sizeof buffer)) > 0;) {
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(count));
      }
    });
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  int ends_[2] = {-1, -1};
  std::thread drainer_;
  mutable std::mutex mutex_;
  std::string text_;
};

using ServeHostileEndToEnd = testing::ServeFixture;

using Clock = std::chrono::steady_clock;

// Reads records one at a time, `perSecond` of them a second at most (0: as they come), until
// `stop` is set and nothing more comes, counting them in `read` as they come. Answers false in
// `ended` when the server hung up.
std::vector<wire::Record> readAtRate(RawClient& client, int perSecond,
                                     const std::atomic<bool>& stop, std::atomic<std::size_t>& read,
                                     bool& ended) {
  std::vector<wire::Record> received;
  const auto interval = perSecond > 0 ? std::chrono::microseconds(1'000'000 / perSecond)
                                      : std::chrono::microseconds(0);
  auto next = Clock::now();
  ended = false;
  for (;;) {
    const auto record = client.readRecord(milliseconds(500));
    if (!record) {
      if (stop) {
        return received;
      }
      // Nothing for a while, or the end: a hung-up socket reads as at its end at once.
      char probe;
      if (::recv(client.descriptor(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        ended = true;
        return received;
      }
      continue;
    }
    received.push_back(*record);
    ++read;
    // The pace of an application that draws a frame per event; this is the behaviour under
    // test, not a wait for something.
    next += interval;
    std::this_thread::sleep_until(next);
  }
}

Strings described(const std::vector<wire::Record>& received) {
  Strings texts;
  for (const wire::Record& each : received) {
    texts.push_back(spnav::testing::describe(each, false));
  }
  return texts;
}

// The hostile run: the log is a pipe that nobody reads, clients come and go by the thousand,
// some never read and two read slowly, while a good client reads beside them.
TEST_F(ServeHostileEndToEnd, UnderAHostileRunTheGoodClientGetsEveryEventAndSlowReadersStay) {
  const ScriptedRun run = steadyWalk(250);
  Pipe log;
  Process serve({kBinary, "serve", "--script", write("script.txt", run.script), "--config",
                 write("raw.toml", kRawValues), "--clients-per-user", "100"},
                log.writeEnd());
  log.closeWriteEnd();
  ASSERT_TRUE(waitUntilServing(serve));

  RawClient good(socketPath());
  RawClient slow15(socketPath());
  RawClient slow20(socketPath());
  std::vector<std::unique_ptr<RawClient>> sleepers;
  for (RawClient* client : {&good, &slow15, &slow20}) {
    ASSERT_EQ(client->negotiate(1), 1);
  }
  for (int i = 0; i < 20; ++i) {
    sleepers.push_back(std::make_unique<RawClient>(socketPath()));
    ASSERT_EQ(sleepers.back()->negotiate(1), 1);
  }
  const auto first = good.readRecord(kBringUpTimeout);
  ASSERT_TRUE(first) << "the device did not come up";
  std::vector<wire::Record> goodReceived{*first};

  std::atomic<bool> goodDone{false};
  std::atomic<int> cycles{0};
  std::atomic<int> unanswered{0};
  // Clients come and go, each a few log lines, far more than the pipe and the log's buffer hold;
  // every so often one asks something, and must be answered.
  std::thread churn([&] {
    while ((!goodDone && cycles < 20'000) || cycles < 3000) {
      RawClient passing(socketPath());
      if (cycles % 100 == 0 && passing.negotiate(1) != 1) {
        ++unanswered;
      }
      ++cycles;
    }
  });
  struct SlowReader {
    SlowReader(RawClient& reading, int rate) : client(reading), perSecond(rate) {}
    RawClient& client;
    int perSecond;
    std::vector<wire::Record> received;
    bool ended = false;
    std::atomic<std::size_t> read{0};
    // How many it had read when the good client got the device's last motion record.
    std::size_t readBeforeTheLast = 0;
  };
  std::array<SlowReader, 2> slow{{{slow15, 15}, {slow20, 20}}};
  std::vector<std::thread> slowThreads;
  for (SlowReader& reader : slow) {
    slowThreads.emplace_back([&] {
      reader.received =
          readAtRate(reader.client, reader.perSecond, goodDone, reader.read, reader.ended);
    });
  }
  const std::int32_t lastMotion = 250;
  while (goodReceived.size() < run.records.size()) {
    const auto record = good.readRecord(seconds(10));
    if (!record) {
      break;
    }
    goodReceived.push_back(*record);
    if ((*record)[0] == wire::kMotionEvent && (*record)[1] == lastMotion) {
      for (SlowReader& reader : slow) {
        reader.readBeforeTheLast = reader.read;
      }
    }
  }
  goodDone = true;
  churn.join();
  for (std::thread& thread : slowThreads) {
    thread.join();
  }

  EXPECT_EQ(described(goodReceived), run.records);
  EXPECT_TRUE(good.silentFor(milliseconds(200)));
  EXPECT_EQ(unanswered, 0) << "of " << cycles / 100 << " clients asking";

  std::set<std::int32_t> sent;
  for (const wire::Record& each : goodReceived) {
    if (each[0] == wire::kMotionEvent) {
      sent.insert(each[1]);
    }
  }
  Strings buttons;
  std::copy_if(run.records.begin(), run.records.end(), std::back_inserter(buttons),
               [](const std::string& record) { return record.rfind("motion", 0) != 0; });
  for (const SlowReader& reader : slow) {
    SCOPED_TRACE(std::to_string(reader.perSecond) + " records a second");
    EXPECT_FALSE(reader.ended) << "a client that reads was hung up on";
    Strings readerButtons;
    std::vector<std::int32_t> motion;
    for (const wire::Record& each : reader.received) {
      if (each[0] != wire::kMotionEvent) {
        readerButtons.push_back(spnav::testing::describe(each));
        continue;
      }
      motion.push_back(each[1]);
      ASSERT_TRUE(sent.count(each[1]) == 1) << "motion the good client never got";
    }
    EXPECT_EQ(readerButtons, buttons);
    EXPECT_TRUE(std::is_sorted(motion.begin(), motion.end()));
    EXPECT_LT(motion.size(), 250u) << "a reader this slow cannot have taken every record";
    EXPECT_EQ(motion.back(), lastMotion) << "the newest motion is never the one dropped";
    // Never far behind the device: once the device's last motion is out, one of the reader's
    // next few reads brings it (the record already on its way to it comes first). Motion kept
    // waiting for it (seconds of it, at 50 records a second against its 15 or 20) would come
    // first, one record a read.
    const auto last =
        std::find_if(reader.received.begin(), reader.received.end(), [&](const wire::Record& each) {
          return each[0] == wire::kMotionEvent && each[1] == lastMotion;
        });
    const std::ptrdiff_t readsUntilTheLast = (last - reader.received.begin()) + 1 -
                                             static_cast<std::ptrdiff_t>(reader.readBeforeTheLast);
    std::printf("%d records a second: the last motion came %td reads after the good client's\n",
                reader.perSecond, readsUntilTheLast);
    EXPECT_LE(readsUntilTheLast, 3);
  }

  // Once someone reads the log, it says how much it could not keep, and that the sleepers went.
  log.startDraining();
  EXPECT_TRUE(waitUntil(
      [&] { return log.text().find(" log lines dropped\n") != std::string::npos; }, seconds(10)))
      << log.text().substr(0, 2000);
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(seconds(10)), 0);
}

TEST_F(ServeHostileEndToEnd, PathsThatWouldHangOrMisleadAreRefusedAtOnce) {
  const std::string fifo = pathOf("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    Strings arguments;
    std::string message;
  };
  const Terminal terminal;
  const std::vector<Case> cases{
      {{"--config", fifo}, "cannot read configuration file " + fifo + ": it is a named pipe"},
      {{"--config", terminal.path()},
       "cannot read configuration file " + terminal.path() + ": it is a device or a terminal"},
      {{"--check-config", "--config", terminal.path()},
       "cannot read configuration file " + terminal.path() + ": it is a device or a terminal"},
      {{"--log", fifo}, "cannot open log file " + fifo + ": it is a named pipe that nobody reads"},
      // An unset variable in a service's command line: not the demonstration device.
      {{"--device", ""}, "--device \"\": the device path is empty"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.arguments));
    Strings arguments = each.arguments;
    arguments.insert(arguments.begin(), {kBinary, "serve"});
    Process tool(arguments);
    EXPECT_EQ(tool.wait(seconds(10)), 2);
    EXPECT_THAT(tool.err(), HasSubstr(each.message));
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
  }

  // Only no --device at all starts the simulated device, and the first line says so.
  Process simulated({kBinary, "serve"});
  ASSERT_TRUE(simulated.waitFor([&] { return simulated.err().find('\n') != std::string::npos; },
                                seconds(10)));
  EXPECT_THAT(
      simulated.err().substr(0, simulated.err().find('\n')),
      HasSubstr("spcball serve: no --device given: serving the built-in simulated Spaceball"));
}

TEST_F(ServeHostileEndToEnd, AConfigurationThatBecameATerminalIsRefusedOnReloadAndChangesNothing) {
  const std::string config = write("config.toml", kRawValues);
  Process serve(
      {kBinary, "serve", "--script", write("script.txt", "pause 600000\n"), "--config", config});
  ASSERT_TRUE(waitUntilServing(serve)) << failureOf(serve);
  const Terminal terminal;
  std::filesystem::remove(config);
  std::filesystem::create_symlink(terminal.path(), config);
  serve.signal(SIGHUP);
  ASSERT_TRUE(serve.waitFor(
      [&] {
        return serve.err().find(
                   "reloading failed, the settings in force stay: cannot read "
                   "configuration file " +
                   config + ": it is a device or a terminal") != std::string::npos;
      },
      seconds(10)))
      << serve.err();

  // The next reload is taken as ever, and finds the settings that stayed.
  std::filesystem::remove(config);
  write("config.toml", kRawValues);
  serve.signal(SIGHUP);
  EXPECT_TRUE(serve.waitFor(
      [&] { return serve.err().find("configuration read again") != std::string::npos; },
      seconds(10)))
      << serve.err();
  EXPECT_THAT(serve.err(), ::testing::Not(HasSubstr("new shaping")));
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(seconds(10)), 0) << serve.err();
}

// Watches a directory for what happens to one name in it.
class DirectoryWatch {
 public:
  DirectoryWatch(const std::string& directory, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_ATTRIB), 0);
  }
  ~DirectoryWatch() { ::close(fd_); }
  // The events for the name so far: IN_CREATE, IN_ATTRIB.
  std::vector<std::uint32_t> events() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t count; (count = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && name_ == event->name) {
          events_.push_back(event->mask & (IN_CREATE | IN_ATTRIB));
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    return events_;
  }

 private:
  std::string name_;
  int fd_ = -1;
  std::vector<std::uint32_t> events_;
};

TEST_F(ServeHostileEndToEnd, TheSocketIsMadeWithItsModeAndAnOpenDirectoryIsWarnedAbout) {
  // Anyone may write here, and nothing keeps them from replacing what others made.
  const std::string open = pathOf("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string socket = open + "/spnav.sock";
  DirectoryWatch watch(open, "spnav.sock");
  Process serve({kBinary, "serve", "--socket", socket, "--socket-mode", "0640"});
  ASSERT_TRUE(waitUntilServing(serve)) << serve.err();
  ASSERT_TRUE(serve.waitFor(
      [&] { return serve.err().find("serving libspnav clients") != std::string::npos; },
      seconds(10)))
      << serve.err();
  struct stat status {};
  ASSERT_EQ(::lstat(socket.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  // Created with its mode: a change of mode by path afterwards would follow whatever someone
  // put at the path in between.
  EXPECT_EQ(watch.events(), (std::vector<std::uint32_t>{IN_CREATE}));
  EXPECT_THAT(serve.err(), HasSubstr("warning: " + open +
                                     " may be written by other users and has no sticky bit"));
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(seconds(10)), 0) << serve.err();
}

TEST_F(ServeHostileEndToEnd, AButtonHeldWhenTheDeviceIsLostIsReleased) {
  // Button 2 held from the start and for good. The test pulls the device out once the press has
  // come, and plugs another in once the release has.
  const std::string script = write("held.txt", "buttons 0x004\npause 600000\n");
  DeviceLink link;
  const auto plugIn = [&] {
    return link.plugInSimulated({kBinary, "simulate", "--script", script}, seconds(10));
  };
  const auto pullOut = [&](Process& simulator) { link.pullOut(simulator, seconds(10)); };
  auto simulate = plugIn();
  Process serve({kBinary, "serve", "--device", link.path()});
  ASSERT_TRUE(waitUntilServing(serve)) << serve.err();
  RawClient client(socketPath());
  ASSERT_EQ(client.negotiate(1), 1);

  EXPECT_EQ(client.readEvents(1, false, kBringUpTimeout), (Strings{"press 2"})) << serve.err();
  pullOut(*simulate);
  // The release comes with the loss, not when the device is back.
  EXPECT_EQ(client.readEvents(1, false, seconds(20)), (Strings{"release 2"})) << serve.err();
  ASSERT_TRUE(serve.waitFor(
      [&] { return serve.err().find("spcball serve: device lost") != std::string::npos; },
      seconds(5)));
  EXPECT_EQ(serve.err().find("spcball serve: device up again"), std::string::npos);
  simulate = plugIn();
  // Back with the button still down: pressed again, on the same connection.
  EXPECT_EQ(client.readEvents(1, false, kBringUpTimeout), (Strings{"press 2"})) << serve.err();
  EXPECT_TRUE(serve.waitFor(
      [&] { return serve.err().find("spcball serve: device up again") != std::string::npos; },
      seconds(5)))
      << serve.err();

  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(seconds(10)), 0) << serve.err();
  pullOut(*simulate);
}

std::string contentsOf(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST_F(ServeHostileEndToEnd, FloodsOfNamesAndBadRequestsCannotGrowTheLog) {
  const std::string logPath = pathOf("serve.log");
  Process serve({kBinary, "serve", "--log", logPath});
  ASSERT_TRUE(waitUntilServing(serve)) << serve.err();
  std::size_t before = 0;
  {
    RawClient flooder(socketPath());
    ASSERT_EQ(flooder.negotiate(1), 1);
    ASSERT_TRUE(
        waitUntil([&] { return contentsOf(logPath).find(") connected\n") != std::string::npos; },
                  seconds(10)));
    before = contentsOf(logPath).size();
    // 20,000 names, each a single chunk as libspnav sends a short one, and 20,000 requests the
    // server refuses without a reply.
    for (int i = 0; i < 20'000; ++i) {
      wire::Request name;
      name.type = wire::kSetName;
      const std::string text = "name " + std::to_string(i);
      std::memcpy(name.data.data(), text.data(), text.size());
      name.data[wire::kStatusWord] = static_cast<std::int32_t>(text.size());
      ASSERT_TRUE(flooder.sendRequest(name));
      wire::Request refused;
      refused.type = wire::kSetSerialDevice;
      ASSERT_TRUE(flooder.sendRequest(refused));
    }
    ASSERT_EQ(flooder.request(wire::kDeviceAxes).value().data[0], 6);  // served all along
  }
  // Its leaving line, with the last name it gave, comes after whatever the flood made it log.
  ASSERT_TRUE(waitUntil(
      [&] {
        return contentsOf(logPath).find("client 1 \"name 19999\" (pid ") != std::string::npos;
      },
      seconds(10)))
      << contentsOf(logPath);
  const std::string flooded = contentsOf(logPath);
  EXPECT_LT(flooded.size() - before, 2048u) << flooded.substr(before);
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(seconds(10)), 0) << serve.err();
}

// Runs `body` in a child process as `uid` and answers its exit status, or -1 when the child
// could not become that user.
int runAs(uid_t uid, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 100) {
    return -1;
  }
  return WEXITSTATUS(status);
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(ServeHostileEndToEnd, OneUserCannotTakeEveryPlaceFromTheOthers) {
  // Reachable for another user: a directory they may enter, a socket they may connect to.
  ASSERT_EQ(::chmod(pathOf("").c_str(), 0711), 0);
  const std::string socket = pathOf("shared.sock");
  Process serve({kBinary, "serve", "--socket", socket, "--socket-mode", "0666"});
  ASSERT_TRUE(waitUntilServing(serve)) << serve.err();

  std::vector<std::unique_ptr<RawClient>> mine;
  for (std::size_t i = 0; i < spnav::kDefaultClientsPerUser; ++i) {
    mine.push_back(std::make_unique<RawClient>(socket));
    ASSERT_EQ(mine.back()->negotiate(1), 1) << "client " << i;
  }
  for (int knock = 0; knock < 2; ++knock) {
    RawClient oneTooMany(socket);
    EXPECT_TRUE(oneTooMany.waitForEnd()) << "knock " << knock;
  }
  // When one of them goes, there is room again.
  mine.pop_back();
  ASSERT_TRUE(
      serve.waitFor([&] { return serve.err().find(") left\n") != std::string::npos; }, seconds(10)))
      << serve.err();
  mine.push_back(std::make_unique<RawClient>(socket));
  EXPECT_EQ(mine.back()->negotiate(1), 1);

  const std::string refusal = "turning away the clients of uid " + std::to_string(::getuid());
  ASSERT_TRUE(
      serve.waitFor([&] { return serve.err().find(refusal) != std::string::npos; }, seconds(10)))
      << serve.err();
  EXPECT_EQ(occurrences(serve.err(), refusal), 1u) << serve.err();

  if (::geteuid() != 0) {
    GTEST_SKIP() << "connecting as another user needs root, to take that user's uid";
  }
  constexpr uid_t kNobody = 65534;
  const int other = runAs(kNobody, [&] {
    try {
      RawClient theirs(socket);
      return theirs.negotiate(1) == 1 ? 0 : 2;
    } catch (const std::exception&) {
      return 1;
    }
  });
  EXPECT_EQ(other, 0) << "1: could not connect, 2: no answer, -1: could not become uid " << kNobody;
  const std::string theirs = ", uid " + std::to_string(kNobody) + ") connected";
  EXPECT_TRUE(
      serve.waitFor([&] { return serve.err().find(theirs) != std::string::npos; }, seconds(10)))
      << serve.err();
}

}  // namespace
}  // namespace spcball::tools
