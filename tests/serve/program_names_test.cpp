#include "bridges/spnav/program_names.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/serve/harness.h"

namespace spcball::spnav {
namespace {

using Strings = std::vector<std::string>;

TEST(ProgramNames, TakesTheProcesssOwnNameAndTheBaseNameOfItsFirstArgumentEachOnce) {
  testing::TemporaryDirectory processes;
  const auto process = [&](long pid, const std::string& comm, const std::string& cmdline) {
    const std::string folder = processes.path() + "/" + std::to_string(pid);
    std::filesystem::create_directory(folder);
    std::ofstream(folder + "/comm") << comm;
    std::ofstream(folder + "/cmdline") << cmdline;
  };
  using namespace std::string_literals;
  process(10, "blender\n", "/usr/bin/blender\0--factory-startup\0"s);
  process(11, "blender-3.4.1-l\n", "/opt/blender/blender-3.4.1-linux\0"s);
  process(12, "FreeCAD\n", "freecad\0"s);
  process(13, "kworker/0:1\n", "");  // a kernel thread has no command line
  process(14, "", "");               // one that is going away

  const struct {
    long pid;
    Strings names;
  } cases[] = {
      {10, {"blender"}},
      {11, {"blender-3.4.1-l", "blender-3.4.1-linux"}},
      {12, {"FreeCAD", "freecad"}},
      {13, {"kworker/0:1"}},
      {14, {}},
      {15, {}},  // gone
      {0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(programNamesOf(c.pid, processes.path()), c.names) << "pid " << c.pid;
  }
}

TEST(ProgramNames, FindsThisTestByItsOwnName) {
  EXPECT_EQ(programNamesOf(::getpid()), (Strings{"serve_tests"}));
}

}  // namespace
}  // namespace spcball::spnav
