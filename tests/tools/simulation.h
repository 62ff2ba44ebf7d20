// `spcball simulate` in a child process, for end-to-end tests: started with the options given,
// its device path read from its first line, stopped with SIGINT at the end of the test. The
// test's target defines SPCBALL_BINARY, the program to run.
#ifndef TESTS_TOOLS_SIMULATION_H_
#define TESTS_TOOLS_SIMULATION_H_

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/process.h"

namespace spcball::tools::testing {

class Simulation {
 public:
  explicit Simulation(std::vector<std::string> options) {
    options.insert(options.begin(), {SPCBALL_BINARY, "simulate"});
    process_ = std::make_unique<Process>(options);
    const bool started =
        process_->waitFor([&] { return !process_->outLines().empty(); }, std::chrono::seconds(10));
    EXPECT_TRUE(started) << process_->err();
    if (started) {
      path_ = process_->outLines().front();
    }
  }
  ~Simulation() {
    process_->signal(SIGINT);
    EXPECT_EQ(process_->wait(std::chrono::seconds(10)), 0) << process_->err();
  }
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::unique_ptr<Process> process_;
  std::string path_;
};

}  // namespace spcball::tools::testing

#endif  // TESTS_TOOLS_SIMULATION_H_
