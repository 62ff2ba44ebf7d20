// End-to-end: the real `spcball detect` against simulated Spaceballs on pseudo-terminals, with
// the driver's real pauses (3 s for a configuration, 2.5 s for each further rate).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/temporary_path.h"
#include "tests/tools/process.h"
#include "tests/tools/simulation.h"

namespace spcball::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Process;
using testing::Simulation;

const std::string kBinary = SPCBALL_BINARY;
constexpr std::chrono::seconds kRunTimeout{60};

// A pseudo-terminal that nobody answers on: its master stays open and unread.
class SilentLine {
 public:
  SilentLine() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    char name[128];
    EXPECT_EQ(ptsname_r(master_, name, sizeof name), 0);
    path_ = name;
  }
  ~SilentLine() { close(master_); }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  std::string path_;
};

struct DetectRun {
  std::optional<int> status;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

DetectRun detect(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {kBinary, "detect"});
  const auto start = std::chrono::steady_clock::now();
  Process process(arguments);
  DetectRun run;
  run.status = process.wait(kRunTimeout);
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  run.out = process.out();
  run.err = process.err();
  return run;
}

std::map<std::string, nlohmann::json> objectsByPort(const std::string& out) {
  std::map<std::string, nlohmann::json> objects;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json object = nlohmann::json::parse(line);
    objects[object["port"]] = object;
  }
  return objects;
}

// Both Spaceballs found at their own rates, the silent line and the file reported, and all of it
// in less time than the probes' pauses add up to: the ports are probed side by side.
TEST(DetectEndToEnd, FindsEachSpaceballAtItsRateAmongSeveralPortsAtOnce) {
  Simulation at9600({"--rate", "9600"});
  Simulation at4800({"--rate", "4800"});
  SilentLine silent;
  std::string file = host::temporaryPattern("spcball-not-a-port");
  close(mkstemp(file.data()));

  const DetectRun run =
      detect({at9600.path(), at4800.path(), silent.path(), file, "--format", "json"});
  unlink(file.c_str());
  ASSERT_EQ(run.status, 0) << run.err;
  auto objects = objectsByPort(run.out);
  ASSERT_EQ(objects.size(), 4u) << run.out;

  EXPECT_EQ(objects[at9600.path()]["status"], "found");
  EXPECT_EQ(objects[at9600.path()]["rate"], 9600);
  EXPECT_EQ(objects[at4800.path()]["status"], "found");
  EXPECT_EQ(objects[at4800.path()]["rate"], 4800);
  EXPECT_EQ(objects[at4800.path()]["rates_tried"], nlohmann::json({9600, 1200, 2400, 4800}));
  EXPECT_THAT(objects[at4800.path()]["reply_lines"].get<std::vector<std::string>>(),
              ElementsAre("@1 Spaceball alive and well after a reset.",
                          "@2 Firmware version 2.63 created on 14-Mar-1994."));
  EXPECT_EQ(objects[silent.path()]["status"], "no-answer");
  EXPECT_EQ(objects[silent.path()]["rates_tried"], nlohmann::json({9600, 1200, 2400, 4800, 19200}));
  EXPECT_EQ(objects[file]["status"], "not-a-port");
  EXPECT_THAT(objects[file]["rates_tried"], IsEmpty());

  double pauses = 0;
  for (const auto& [port, object] : objects) {
    pauses += object["paused_seconds"].get<double>();
  }
  const double wall = static_cast<double>(run.took.count()) / 1000.0;
  RecordProperty("wall_seconds", std::to_string(wall));
  RecordProperty("paused_seconds_summed", std::to_string(pauses));
  std::printf("detect on four ports: %.2f s of wall time, %.2f s of driver pauses summed\n", wall,
              pauses);
  EXPECT_GT(pauses, 20.0);
  EXPECT_LT(wall, pauses);
  EXPECT_THAT(run.err, HasSubstr(at4800.path() + ": bring-up at 4800 bit/s: found ("));
}

TEST(DetectEndToEnd, ASpaceballAtARateNotTriedIsNotFoundAndTheReportSaysWhichToTry) {
  Simulation at4800({"--rate", "4800"});
  const DetectRun missed = detect({at4800.path(), "--rates", "9600"});
  EXPECT_EQ(missed.status, 1) << missed.err;
  EXPECT_THAT(missed.out,
              HasSubstr(at4800.path() + ": not a Spaceball: bytes came back at 9600 bit/s, none of "
                                        "them a Spaceball's reply"));
  EXPECT_THAT(missed.out, HasSubstr("Not tried: 1200, 2400, 4800 and 19200 bit/s (--rates "
                                    "1200,2400,4800,19200)."));

  // Found, but the driver brings devices up only at 9600: the report says so and suggests no
  // command, and the command it would have suggested says the same.
  const DetectRun found = detect({at4800.path(), "--rates", "4800"});
  EXPECT_EQ(found.status, 1) << found.err;
  EXPECT_THAT(found.out, Not(HasSubstr("Next:")));
  EXPECT_TRUE(found.out.ends_with("\nA Spaceball answers on " + at4800.path() +
                                  " at 4800 bit/s, but spcball brings Spaceballs up only at 9600 "
                                  "bit/s: set the device (or its adapter) to 9600, then run " +
                                  kBinary + " detect again.\n"))
      << found.out;
  const DetectRun json = detect({at4800.path(), "--rates", "4800", "--format", "json"});
  EXPECT_EQ(json.status, 1) << json.err;
  const nlohmann::json object = objectsByPort(json.out)[at4800.path()];
  EXPECT_EQ(object["status"], "found");
  EXPECT_EQ(object["usable"], false);
  EXPECT_THAT(object["reason"].get<std::string>(), HasSubstr("set it (or its adapter) to 9600"));
  Process monitor({kBinary, "monitor", "--device", at4800.path(), "--rate", "4800"});
  EXPECT_EQ(monitor.wait(std::chrono::seconds(20)), 1) << monitor.err();
  EXPECT_THAT(monitor.err(),
              HasSubstr("did not come up: a device at --rate 4800 cannot come up, since the driver "
                        "checks every Spaceball at 9600 bit/s before it sets --rate"));
}

// A program that reads the port without a lock would eat the replies: the port is reported
// held by it, before a probe and before a bring-up, and never taken for a silent one.
TEST(DetectEndToEnd, APortAnotherProgramReadsIsReportedBusyWithTheProgramNamed) {
  Simulation device({});
  for (const std::string& holding :
       {std::string("exec cat <\"$0\" >/dev/null"), std::string("exec sleep 60 3<>\"$0\"")}) {
    SCOPED_TRACE(holding);
    Process holder({"/bin/sh", "-c", holding, device.path()});
    const std::string program = holding.substr(5, holding.find(' ', 5) - 5);
    const std::string inUse = "in use by " + program + " (pid " + std::to_string(holder.pid()) +
                              "), which has it open without a lock";
    DetectRun run;
    for (int attempt = 0; attempt < 50 && run.out.find(inUse) == std::string::npos; ++attempt) {
      // Until the shell has opened the port and become the program.
      run = detect({device.path()});
    }
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.out, HasSubstr(device.path() + ": busy: " + inUse));
    EXPECT_THAT(run.out, Not(HasSubstr("no answer")));
    Process monitor({kBinary, "monitor", "--device", device.path(), "--format", "json"});
    EXPECT_EQ(monitor.wait(std::chrono::seconds(20)), 1) << monitor.err();
    EXPECT_THAT(monitor.err(), HasSubstr(" did not come up: " + inUse));
    EXPECT_THAT(monitor.err(), Not(HasSubstr("plugged in")));
  }
}

// A user who may not look at other users' programs hears that one of them could be eating the
// replies of a device that does not answer, and how to look.
TEST(DetectEndToEnd, WhereOtherUsersProgramsAreHiddenASilentPortSaysSo) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run as another user";
  }
  const std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid",        "nobody", "--regid",
                                          "nogroup",          "--clear-groups", kBinary};
  std::vector<std::string> simulate = asNobody;
  simulate.insert(simulate.end(), {"simulate", "--no-reset-reply"});
  Process device(simulate);
  ASSERT_TRUE(device.waitFor([&] { return !device.outLines().empty(); }, std::chrono::seconds(10)))
      << device.err();
  const std::string path = device.outLines().front();
  std::vector<std::string> probe = asNobody;
  probe.insert(probe.end(), {"detect", path, "--rates", "9600"});
  Process run(probe);
  EXPECT_EQ(run.wait(kRunTimeout), 1) << run.err();
  EXPECT_THAT(run.out(), HasSubstr(path + ": no answer: "));
  EXPECT_THAT(run.out(), HasSubstr("Another user's program that has the port open would take the "
                                   "replies, and only root may see those: `sudo fuser -v " +
                                   path + "` names any."));
  device.signal(SIGINT);
  EXPECT_EQ(device.wait(std::chrono::seconds(10)), 0) << device.err();
}

// Ctrl-C during a probe ends detect as a shell reports a command that SIGINT ended, not as
// "none found".
TEST(DetectEndToEnd, CtrlCDuringAProbeEndsWithTheSignalsOwnStatus) {
  SilentLine silent;
  Process run({kBinary, "detect", silent.path()});
  ASSERT_TRUE(run.waitFor([&] { return run.err().find("probing") != std::string::npos; },
                          std::chrono::seconds(10)))
      << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(std::chrono::seconds(10)), 130) << run.err();
  EXPECT_THAT(run.err(), HasSubstr("spcball detect: stopped\n"));
}

TEST(DetectEndToEnd, APortAnotherSpcballHoldsIsReportedBusyAndLeftAlone) {
  Simulation device({});
  Process monitor({kBinary, "monitor", "--device", device.path(), "--format", "json"});
  ASSERT_TRUE(monitor.waitFor([&] { return monitor.err().find("device up") != std::string::npos; },
                              std::chrono::seconds(20)))
      << monitor.err();

  const DetectRun run = detect({device.path(), "--format", "json"});
  EXPECT_EQ(run.status, 1) << run.err;
  auto objects = objectsByPort(run.out);
  ASSERT_EQ(objects.size(), 1u) << run.out;
  const nlohmann::json& busy = objects[device.path()];
  EXPECT_EQ(busy["status"], "busy");
  EXPECT_THAT(busy["rates_tried"], IsEmpty());
  EXPECT_EQ(busy["paused_seconds"], 0.0);
  EXPECT_EQ(busy["holder"]["program"], "spcball");
  EXPECT_THAT(busy["detail"].get<std::string>(), HasSubstr("in use by spcball (pid "));
  // A second monitor hears who holds the port, and nothing of cables or power.
  Process second({kBinary, "monitor", "--device", device.path()});
  EXPECT_EQ(second.wait(std::chrono::seconds(20)), 1) << second.err();
  EXPECT_THAT(second.err(), HasSubstr(" did not come up: in use by spcball (pid "));
  EXPECT_THAT(second.err(), Not(HasSubstr("plugged in")));
  // The monitor kept its device.
  const std::size_t events = monitor.outLines().size();
  EXPECT_TRUE(monitor.waitFor([&] { return monitor.outLines().size() > events; },
                              std::chrono::seconds(10)));
  monitor.signal(SIGINT);
  EXPECT_EQ(monitor.wait(std::chrono::seconds(10)), 0) << monitor.err();
}

}  // namespace
}  // namespace spcball::tools
