// End-to-end: `spcball serve` as systemd runs it, with the real bring-up pauses (about 5.5 s a
// device): socket activation through systemd's own systemd-socket-activate, the notifications a
// service sends (read from a NOTIFY_SOCKET of the test's own), waiting for a device that is not
// there yet, and reloading on SIGHUP. The clients are Debian's libspnav.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/serve/harness.h"
#include "tests/serve/spnav_client.h"
#include "tests/support/time_limit.h"
#include "tests/tools/device_link.h"
#include "tests/tools/process.h"
#include "tests/tools/serve_fixture.h"

// Last: through Xlib it defines macros (None, Bool) that would break the headers above.
#include <spnav.h>

namespace spcball::tools {
namespace {

using spcball::testing::limitFor;
using spnav::testing::SpnavClient;
using ::testing::AllOf;
using testing::DeviceLink;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Process;
using Strings = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kBinary = SPCBALL_BINARY;
const std::string kSocketActivate = SYSTEMD_SOCKET_ACTIVATE;
constexpr seconds kBringUpTimeout{30};

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// Whether the log tells of a client that left, was dropped or lost its connection.
bool aClientWent(const std::string& log) {
  for (const char* gone : {" left\n", " dropped: ", " connection failed: "}) {
    if (log.find(gone) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The datagrams a service sends systemd, received on a socket of the test's own. Read all
// along, as systemd does: a full queue would hold the sender up. Like the file descriptor store
// of a service, it holds the descriptors sent with FDSTORE=1 under their FDNAME= until
// FDSTOREREMOVE=1 lets go of them, and hands them to the next process (start()).
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    reader_ = std::thread([this] { read(); });
  }
  ~NotifySocket() {
    done_ = true;
    reader_.join();
    ::close(fd_);
    for (const auto& [name, fd] : stored_) {
      ::close(fd);
    }
  }
  const std::string& path() const { return path_; }

  // Every message so far, one entry per line of each.
  Strings messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t count(const std::string& message) const {
    const Strings all = messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }
  // The STATUS= lines in order, each repeat of the one before left out.
  Strings statuses() const {
    Strings result;
    for (const std::string& message : messages()) {
      if (message.rfind("STATUS=", 0) == 0 && (result.empty() || result.back() != message)) {
        result.push_back(message);
      }
    }
    return result;
  }
  // The names of the descriptors stored now, sorted.
  Strings stored() const {
    std::lock_guard lock(mutex_);
    Strings names;
    for (const auto& [name, fd] : stored_) {
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Stores `fd` under `name`, as a process of the service would.
  void store(const std::string& name, int fd) {
    std::lock_guard lock(mutex_);
    stored_.emplace_back(name, fd);
  }

  // Starts `arguments` as systemd starts a service's process: with this socket to notify, the
  // socket unit's `listeningSocket` and then the stored descriptors passed.
  // `shellPrefix` runs before, in the same shell ("unset X; ").
  std::unique_ptr<Process> start(int listeningSocket, const std::vector<std::string>& arguments,
                                 const std::string& shellPrefix = "") {
    std::vector<std::pair<std::string, int>> passed = {{"spcball.socket", listeningSocket}};
    {
      std::lock_guard lock(mutex_);
      passed.insert(passed.end(), stored_.begin(), stored_.end());
    }
    // The shell moves each to its place from a copy out of the way, and names itself, which
    // the program it becomes stays.
    std::string names;
    std::string moves;
    std::vector<int> copies;
    for (std::size_t i = 0; i < passed.size(); ++i) {
      copies.push_back(::fcntl(passed[i].second, F_DUPFD, 100));
      names += (i == 0 ? "" : ":") + passed[i].first;
      moves += " " + std::to_string(3 + i) + "<&" + std::to_string(copies.back());
    }
    for (const int copy : copies) {
      moves += " " + std::to_string(copy) + "<&-";
    }
    const std::string shell =
        shellPrefix + "LISTEN_PID=$$ LISTEN_FDS=" + std::to_string(passed.size()) +
        " LISTEN_FDNAMES=" + names + " NOTIFY_SOCKET=" + path_ + " exec \"$0\" \"$@\"" + moves;
    std::vector<std::string> command = {"/bin/bash", "-c", shell};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto process = std::make_unique<Process>(command);
    for (const int copy : copies) {
      ::close(copy);
    }
    return process;
  }

 private:
  void read() {
    char buffer[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    while (!done_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) {
        continue;
      }
      iovec data{buffer, sizeof buffer};
      msghdr message{};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (got <= 0) {
        continue;
      }
      std::vector<int> fds;
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
           header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
          const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          fds.resize(count);
          std::memcpy(fds.data(), CMSG_DATA(header), count * sizeof(int));
        }
      }
      const std::string datagram(buffer, static_cast<std::size_t>(got));
      std::lock_guard lock(mutex_);
      Strings lines;
      for (std::size_t start = 0; start < datagram.size();) {
        const std::size_t end = std::min(datagram.find('\n', start), datagram.size());
        lines.push_back(datagram.substr(start, end - start));
        start = end + 1;
      }
      messages_.insert(messages_.end(), lines.begin(), lines.end());
      const auto has = [&lines](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      };
      const auto named = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("FDNAME=");
      });
      const std::string name = named != lines.end() ? named->substr(7) : "stored";
      if (has("FDSTORE=1")) {
        for (const int fd : fds) {
          stored_.emplace_back(name, fd);
        }
        fds.clear();
      } else if (has("FDSTOREREMOVE=1")) {
        std::erase_if(stored_, [&name](const auto& entry) {
          if (entry.first == name) {
            ::close(entry.second);
          }
          return entry.first == name;
        });
      }
      for (const int fd : fds) {
        ::close(fd);
      }
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  Strings messages_;
  std::vector<std::pair<std::string, int>> stored_;
  std::thread reader_;
};

class ServiceEndToEnd : public testing::ServeFixture {
 protected:
  // Reads the client's events all along, as an application does (a client that stops reading
  // while events wait is dropped), until `condition` holds; keeps what came.
  bool readUntil(SpnavClient& client, Process& serve, const std::function<bool()>& condition,
                 milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const Strings got = client.receive(100'000, false, milliseconds(20));
      received_.insert(received_.end(), got.begin(), got.end());
      if (serve.waitFor(condition, milliseconds(20))) {
        return true;
      }
    }
    return false;
  }
  bool readUntilTold(SpnavClient& client, Process& serve, const std::string& line,
                     milliseconds timeout) {
    return readUntil(
        client, serve, [&] { return serve.err().find(line) != std::string::npos; }, timeout);
  }
  bool readUntilReceived(SpnavClient& client, Process& serve, const std::string& record,
                         milliseconds timeout) {
    received_.clear();
    return readUntil(
        client, serve,
        [&] { return std::find(received_.begin(), received_.end(), record) != received_.end(); },
        timeout);
  }
  const Strings& received() const { return received_; }

 private:
  Strings received_;
};

// The device comes up only after the client has connected: socket-activate starts the server
// on the first connection. The records come scaled for applications: full deflection is 350.
TEST_F(ServiceEndToEnd, ASocketActivatedServerServesTheClientThatStartedIt) {
  const std::string script = write("script.txt",
                                   "motion 5000 -5000 2500 2500 -2500 1000\n"
                                   "pause 40\n"
                                   "motion 10000 -10000 7500 5000 -5000 -5000\n"
                                   "pause 40\n"
                                   "buttons 0x001\n"
                                   "pause 40\n"
                                   "motion 0 0 0 0 0 0\n"
                                   "pause 40\n"
                                   "buttons 0\n"
                                   "pause 600000\n");
  Process activate({kSocketActivate, "-l", socketPath(), kBinary, "serve", "--script", script});
  // Said once the socket listens; the file appears before that, at bind().
  ASSERT_TRUE(activate.waitFor(
      [&] { return activate.err().find("Listening on " + socketPath()) != std::string::npos; },
      seconds(10)))
      << activate.err();

  SpnavClient client(socketPath());
  ASSERT_TRUE(client.opened()) << activate.err();
  EXPECT_EQ(spnav_protocol(), 1);
  const Strings expected{
      "motion 175 -175 -88 175 -175 -70",  // 2500 of 10000 is 87.5, 1000 of 5000 is 70
      "motion 350 -350 -263 350 -350 350", "press 0", "motion 0 0 0 0 0 0", "release 0",
  };
  EXPECT_EQ(client.receive(expected.size(), false, kBringUpTimeout), expected) << activate.err();

  // The socket is the socket unit's: it stays when the server ends.
  activate.signal(SIGTERM);
  EXPECT_EQ(activate.wait(seconds(10)), 0) << activate.err();
  EXPECT_THAT(activate.err(), HasSubstr("serving libspnav clients on " + socketPath()));
  EXPECT_TRUE(std::filesystem::exists(socketPath()));
}

// A socket unit's socket away from /run/spnav.sock: the system service's, moved by a drop-in,
// is out of reach of applications that look only there; a user service's is, as every user
// server's, and the system socket is what they need.
TEST_F(ServiceEndToEnd, TellsWhoWillNotFindASocketUnitsSocketElsewhere) {
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath().c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listening, 16), 0);
  const std::string systemUnitHint =
      "spcball serve: Blender, and any application that checks for /run/spnav.sock itself, "
      "ignores SPNAV_SOCKET: it needs the system socket, which the system service provides (sudo "
      "systemctl enable --now spcball.socket)\n";
  const std::string movedSocket =
      "spcball serve: Blender, and any application that looks only "
      "at /run/spnav.sock, will not find " +
      socketPath() +
      ": the socket unit listens there instead of at "
      "/run/spnav.sock\n";
  const struct {
    const char* service;
    std::string shellPrefix;
    const std::string& told;
    const std::string& notTold;
  } cases[] = {
      {"system", "unset MANAGERPID; ", movedSocket, systemUnitHint},
      {"user", "MANAGERPID=1 ", systemUnitHint, movedSocket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    NotifySocket notify(pathOf(std::string("notify-") + c.service));
    const std::string script = write("script.txt", "motion 0 0 0 0 0 0\npause 600000\n");
    auto serve = notify.start(listening, {kBinary, "serve", "--script", script}, c.shellPrefix);
    EXPECT_TRUE(
        serve->waitFor([&] { return serve->err().find(c.told) != std::string::npos; }, seconds(10)))
        << serve->err();
    serve->signal(SIGTERM);
    EXPECT_EQ(serve->wait(seconds(10)), 0) << serve->err();
    EXPECT_THAT(serve->err(), Not(HasSubstr(c.notTold)));
  }
  ::close(listening);
}

// A device path that appears only later, as a udev rule's link does; a client that connected
// in between gets the events. systemd hears of each state, and its watchdog is fed.
TEST_F(ServiceEndToEnd, WaitsForTheDeviceAndTellsSystemdHowItIs) {
  NotifySocket notify(pathOf("notify"));
  DeviceLink link;
  const std::string devicePath = link.path();
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "400000", 1);
  Process serve({kBinary, "serve", "--device", devicePath, "--socket", socketPath()});
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ASSERT_TRUE(serve.waitFor([&] { return notify.count("READY=1") == 1; }, seconds(10)))
      << serve.err();
  SpnavClient client(socketPath());
  ASSERT_TRUE(client.opened()) << serve.err();
  ASSERT_TRUE(serve.waitFor([&] { return notify.count("STATUS=waiting for " + devicePath) >= 3; },
                            seconds(20)))
      << serve.err();

  // The test plugs a device in and pulls it out itself, each when the step before is done.
  const auto plugIn = [&] { return link.plugInSimulated({kBinary, "simulate"}, seconds(10)); };
  const auto pullOut = [&](Process& simulator) { link.pullOut(simulator, seconds(10)); };
  // The server tries the path again within 8 s, then brings the device up (5.5 s).
  constexpr milliseconds kRetryAndBringUp{13'500};
  auto simulate = plugIn();
  ASSERT_TRUE(
      readUntilTold(client, serve, "spcball serve: device up\n", limitFor(kRetryAndBringUp)))
      << serve.err();
  ASSERT_TRUE(readUntil(
      client, serve, [&] { return !received().empty(); }, limitFor(seconds(1))))
      << "no events before the loss";
  pullOut(*simulate);
  ASSERT_TRUE(readUntilTold(client, serve, "spcball serve: device lost", limitFor(seconds(1))))
      << serve.err();
  simulate = plugIn();
  ASSERT_TRUE(
      readUntilTold(client, serve, "spcball serve: device up again\n", limitFor(kRetryAndBringUp)))
      << serve.err();
  EXPECT_EQ(client.receive(5, false, seconds(5)).size(), 5u) << serve.err();

  const std::string up = "STATUS=up: " + devicePath + ", 9600 bit/s";
  EXPECT_TRUE(spnav::testing::waitUntil([&] {
    const Strings statuses = notify.statuses();
    return !statuses.empty() && statuses.back() == up;
  })) << ::testing::PrintToString(notify.statuses());
  const Strings statuses = notify.statuses();
  ASSERT_GE(statuses.size(), 5u) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses[0], "STATUS=bringing up " + devicePath);
  EXPECT_EQ(statuses[1], "STATUS=waiting for " + devicePath);
  EXPECT_EQ(statuses[2], up);
  EXPECT_THAT(statuses[3], ::testing::StartsWith("STATUS=lost, retrying in "));
  EXPECT_EQ(statuses.back(), up);
  // One line for each state, however many attempts each took.
  const std::string untilUp = serve.err().substr(0, serve.err().find("device up\n"));
  EXPECT_EQ(occurrences(untilUp, "cannot open " + devicePath), 1u) << serve.err();
  EXPECT_EQ(occurrences(serve.err(), "waiting for the Spaceball"), 1u) << serve.err();
  EXPECT_EQ(occurrences(serve.err(), "device lost"), 1u) << serve.err();
  // What the device says of itself, told at the first bring-up and not again for the same words.
  EXPECT_EQ(occurrences(serve.err(),
                        "spcball serve: the Spaceball says: Spaceball alive and well after a "
                        "reset.\n"),
            1u)
      << serve.err();
  EXPECT_THAT(serve.err(), HasSubstr("spcball serve: the Spaceball says: Firmware version "));
  EXPECT_FALSE(aClientWent(serve.err())) << serve.err();

  // Fed twice as often as its 0.4 s ask for, all through the bring-ups and the loss.
  EXPECT_GE(notify.count("WATCHDOG=1"), 10u);

  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(seconds(10)), 0) << serve.err();
  EXPECT_TRUE(spnav::testing::waitUntil([&] { return notify.count("STOPPING=1") == 1; }));
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  pullOut(*simulate);
}

// Under systemd standard output and error are the journal, named by JOURNAL_STREAM: every line
// carries its priority, and the bare lines for a shell (the socket's path, SPNAV_SOCKET=) stay
// out. A JOURNAL_STREAM that names another file (a shell started from a service, say) changes
// nothing. No device comes up here: the lines of waiting for one are enough.
TEST_F(ServiceEndToEnd, LinesCarryTheirPriorityOnlyWhenStandardErrorIsTheJournal) {
  const std::string devicePath = pathOf("spaceball");
  // The shell names its own standard error, which the server inherits with standard output on
  // the same stream, as systemd would.
  const std::string journal =
      "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\" >&2";
  const std::string elsewhere = "JOURNAL_STREAM=1:1 exec \"$0\" \"$@\"";
  const Strings expected{
      "<6>spcball serve: serving libspnav clients on " + socketPath(),
      "<6>spcball serve: bringing up the Spaceball on " + devicePath + " (about 5.5 s)",
      "<4>host: cannot open " + devicePath,
      "<3>SPCBALL: Failed to Open Spaceball device \n",
      "<4>spcball serve: waiting for the Spaceball on " + devicePath,
  };
  for (const std::string& shell : {journal, elsewhere}) {
    SCOPED_TRACE(shell);
    // With --debug, for the host's and the driver's own lines.
    Process serve({"/bin/sh", "-c", shell, kBinary, "serve", "--device", devicePath, "--socket",
                   socketPath(), "--debug"});
    ASSERT_TRUE(serve.waitFor(
        [&] { return serve.err().find("waiting for the Spaceball") != std::string::npos; },
        seconds(10)))
        << serve.err();
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(seconds(10)), 0) << serve.err();
    for (const std::string& line : expected) {
      if (shell == journal) {
        EXPECT_THAT(serve.err(), HasSubstr(line));
      } else {
        EXPECT_THAT(serve.err(), HasSubstr(line.substr(3)));
      }
    }
    if (shell == elsewhere) {
      EXPECT_THAT(serve.err(), Not(HasSubstr("<")));
      EXPECT_EQ(serve.out(), socketPath() + "\nSPNAV_SOCKET=" + socketPath() + "\n");
    } else {
      EXPECT_THAT(serve.err(), AllOf(Not(HasSubstr("\n" + socketPath() + "\n")),
                                     Not(HasSubstr("SPNAV_SOCKET="))));
    }
  }
}

TEST_F(ServiceEndToEnd, SighupPutsANewConfigurationInForceAndKeepsTheOldOneWhenItDoesNotRead) {
  const std::string script =
      write("script.txt", "motion 1000 0 0 0 0 0\npause 50\nmotion 0 0 0 0 0 0\npause 50\n");
  const std::string config = write("spcball.toml", "[serve]\nsensitivity = 1\n");
  NotifySocket notify(pathOf("notify"));
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  Process serve(
      {kBinary, "serve", "--script", script, "--config", config, "--socket", socketPath()});
  ::unsetenv("NOTIFY_SOCKET");
  // The path is printed once the socket accepts connections; the file appears before that.
  ASSERT_TRUE(waitUntilServing(serve)) << serve.err();
  SpnavClient client(socketPath());
  ASSERT_TRUE(client.opened()) << serve.err();
  // 1000 of 10000 at a full scale of 350.
  ASSERT_TRUE(readUntilReceived(client, serve, "motion 35 0 0 0 0 0", kBringUpTimeout))
      << serve.err();

  write("spcball.toml", "[serve]\nsensitivity = 2\n");
  serve.signal(SIGHUP);
  ASSERT_TRUE(readUntilReceived(client, serve, "motion 70 0 0 0 0 0", seconds(10))) << serve.err();
  EXPECT_THAT(serve.err(), HasSubstr("new shaping in force for every client"));

  write("spcball.toml", "[serve]\nsensitivity = -1\n");
  serve.signal(SIGHUP);
  ASSERT_TRUE(readUntilTold(client, serve,
                            "reloading failed, the settings in force stay: " + config +
                                ":2: serve.sensitivity = -1: expected",
                            seconds(10)))
      << serve.err();
  ASSERT_TRUE(readUntilReceived(client, serve, "motion 70 0 0 0 0 0", seconds(10))) << serve.err();
  EXPECT_THAT(received(), Not(::testing::Contains("motion 35 0 0 0 0 0")));

  // The driver reads its options while it configures: the device comes up again for them.
  write("spcball.toml", "TransEnable = false\n[serve]\nsensitivity = 2\n");
  serve.signal(SIGHUP);
  ASSERT_TRUE(readUntil(
      client, serve, [&] { return occurrences(serve.err(), "spcball serve: device up\n") == 2; },
      kBringUpTimeout))
      << serve.err();
  EXPECT_THAT(serve.err(), HasSubstr("the device's settings changed: bringing it up again"));
  EXPECT_EQ(client.receive(4, false, seconds(5)), Strings(4, "motion 0 0 0 0 0 0")) << serve.err();

  // So does a new line rate.
  write("spcball.toml", "rate = 4800\nTransEnable = false\n[serve]\nsensitivity = 2\n");
  serve.signal(SIGHUP);
  ASSERT_TRUE(readUntil(
      client, serve, [&] { return occurrences(serve.err(), "spcball serve: device up\n") == 3; },
      kBringUpTimeout))
      << serve.err();
  EXPECT_TRUE(readUntil(
      client, serve,
      [&] {
        const Strings statuses = notify.statuses();
        return !statuses.empty() && statuses.back().ends_with(", 4800 bit/s");
      },
      seconds(10)))
      << ::testing::PrintToString(notify.statuses());

  // systemd heard of each reload, and that it was over.
  EXPECT_EQ(notify.count("RELOADING=1"), 4u);
  EXPECT_EQ(notify.count("READY=1"), 5u);
  EXPECT_FALSE(aClientWent(serve.err())) << serve.err();

  serve.signal(SIGINT);
  EXPECT_EQ(serve.wait(seconds(10)), 0) << serve.err();
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

// systemctl restart, and Restart=on-failure after a SIGKILL: the client that was connected before
// stays connected and receives events again from the next process, as it did, without a
// reconnection (libspnav makes none).
TEST_F(ServiceEndToEnd, AClientStaysConnectedThroughARestartAndAKill) {
  const std::string script =
      write("script.txt", "motion 1000 0 0 0 0 0\npause 50\nmotion 0 0 0 0 0 0\npause 50\n");
  // The socket unit's.
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath().c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listening, 16), 0);
  NotifySocket notify(pathOf("notify"));
  const std::vector<std::string> command = {kBinary, "serve", "--script", script};

  auto serve = notify.start(listening, command);
  SpnavClient client(socketPath());
  ASSERT_TRUE(client.opened()) << serve->err();
  ASSERT_TRUE(readUntilReceived(client, *serve, "motion 35 0 0 0 0 0", kBringUpTimeout))
      << serve->err();
  EXPECT_EQ(notify.stored(), (Strings{"client-1", "state-a", "state-b"}));

  const struct {
    const char* what;
    int ending;
    const char* leftOver;  // a descriptor that another version stored, or null
  } restarts[] = {
      {"restart", SIGTERM, nullptr},
      {"kill", SIGKILL, nullptr},
      // A downgrade, or a later version's state: the start goes on without it.
      {"restart after another version stored a descriptor", SIGTERM, "session-7"},
  };
  for (const auto& restart : restarts) {
    SCOPED_TRACE(restart.what);
    const int ending = restart.ending;
    serve->signal(ending);
    EXPECT_EQ(serve->wait(seconds(10)), ending == SIGTERM ? 0 : 128 + SIGKILL) << serve->err();
    if (restart.leftOver != nullptr) {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      ::close(ends[1]);
      notify.store(restart.leftOver, ends[0]);
    }
    serve = notify.start(listening, command);
    ASSERT_TRUE(readUntilReceived(client, *serve, "motion 35 0 0 0 0 0", kBringUpTimeout))
        << serve->err();
    if (restart.leftOver != nullptr) {
      EXPECT_THAT(serve->err(),
                  HasSubstr("spcball serve: systemd's file descriptor store held a descriptor "
                            "named \"" +
                            std::string(restart.leftOver) +
                            "\", which this version does not know: closed and removed from the "
                            "store\n"));
    }
    EXPECT_THAT(serve->err(),
                HasSubstr("spcball serve: client 1 (pid " + std::to_string(::getpid()) + ", uid " +
                          std::to_string(::getuid()) + ") kept across the restart"));
    EXPECT_THAT(serve->err(), Not(HasSubstr("cannot")));
    EXPECT_FALSE(aClientWent(serve->err())) << serve->err();
    EXPECT_EQ(notify.stored(), (Strings{"client-1", "state-a", "state-b"}));
  }
  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait(seconds(10)), 0) << serve->err();
  ::close(listening);
}

}  // namespace
}  // namespace spcball::tools
