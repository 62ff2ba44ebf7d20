// End-to-end: the real `spcball serve` binary against hostile clients and a hostile system, with
// a well-behaved client reading beside them that must get every event of a scripted device
// exactly. Runs that serve events wait for the real bring-up (about 5.5 s).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/serve/harness.h"
#include "tests/serve/raw_client.h"
#include "tests/serve/spnav_client.h"
#include "tests/tools/process.h"

namespace spcball::tools {
namespace {

using spnav::testing::RawClient;
using spnav::testing::TemporaryDirectory;
using spnav::testing::waitForSocketFile;
using spnav::testing::waitUntil;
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

class ServeHostileEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("SPNAV_SOCKET", socketPath_.c_str(), 1); }
  void TearDown() override { ::unsetenv("SPNAV_SOCKET"); }

  std::string write(const std::string& name, const std::string& contents) const {
    const std::string path = directory_.path() + "/" + name;
    std::ofstream(path) << contents;
    return path;
  }
  std::string pathOf(const std::string& name) const { return directory_.path() + "/" + name; }
  const std::string& socketPath() const { return socketPath_; }

 private:
  TemporaryDirectory directory_;
  std::string socketPath_ =
      std::filesystem::path(directory_.path() + "/spnav.sock").lexically_normal().string();
};

TEST_F(ServeHostileEndToEnd, ALogPipeThatNobodyReadsHoldsUpNoClient) {
  const ScriptedRun run = steadyWalk(250);
  Pipe log;
  Process serve({kBinary, "serve", "--script", write("script.txt", run.script), "--config",
                 write("raw.toml", kRawValues)},
                log.writeEnd());
  log.closeWriteEnd();
  ASSERT_TRUE(waitForSocketFile(socketPath(), seconds(10)));

  RawClient good(socketPath());
  ASSERT_EQ(good.negotiate(1), 1);
  Strings received = good.readEvents(1, false, kBringUpTimeout);
  ASSERT_EQ(received.size(), 1u) << "the device did not come up";

  // Clients come and go, each a few log lines, far more than the pipe and the log's buffer hold;
  // every so often one asks something, and must be answered.
  std::atomic<bool> goodDone{false};
  std::atomic<int> cycles{0};
  std::atomic<int> unanswered{0};
  std::thread churn([&] {
    while (!goodDone || cycles < 3000) {
      RawClient passing(socketPath());
      if (cycles % 100 == 0 && passing.negotiate(1) != 1) {
        ++unanswered;
      }
      ++cycles;
    }
  });
  const Strings rest = good.readEvents(run.records.size() - 1, false, seconds(30));
  goodDone = true;
  churn.join();
  received.insert(received.end(), rest.begin(), rest.end());
  EXPECT_EQ(received, run.records);
  EXPECT_EQ(unanswered, 0) << "of " << cycles / 100 << " clients asking";

  // Once someone reads the log, it says how much it could not keep.
  log.startDraining();
  EXPECT_TRUE(waitUntil(
      [&] { return log.text().find(" log lines dropped\n") != std::string::npos; }, seconds(10)))
      << log.text().substr(0, 2000);
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(seconds(10)), 0);
}

TEST_F(ServeHostileEndToEnd, ANamedPipeAsConfigurationOrLogIsRefusedAtOnce) {
  const std::string fifo = pathOf("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    Strings arguments;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--config", fifo}, "cannot read configuration file " + fifo + ": it is a named pipe"},
      {{"--log", fifo}, "cannot open log file " + fifo + ": it is a named pipe that nobody reads"},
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
}

}  // namespace
}  // namespace spcball::tools
