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
  const auto process = [&](long pid, const std::string& comm, const std::string& cmdline,
                           const std::string& exe = "") {
    const std::string folder = processes.path() + "/" + std::to_string(pid);
    std::filesystem::create_directory(folder);
    std::ofstream(folder + "/comm") << comm;
    std::ofstream(folder + "/cmdline") << cmdline;
    if (!exe.empty()) {
      std::filesystem::create_symlink(exe, folder + "/exe");
    }
  };
  using namespace std::string_literals;
  process(10, "blender\n", "/usr/bin/blender\0--factory-startup\0"s);
  process(11, "blender-3.4.1-l\n", "/opt/blender/blender-3.4.1-linux\0"s);
  process(12, "FreeCAD\n", "freecad\0"s);
  process(13, "kworker/0:1\n", "");  // a kernel thread has no command line
  process(14, "", "");               // one that is going away
  // An argv[0] far longer than a page, as a launcher may pass: its base name stays whole.
  process(16, "AppRun\n", "/" + std::string(5000, 'a') + "/FreeCAD\0--single-instance\0"s,
          "/tmp/.mount_x/usr/bin/FreeCAD-0.21");
  // A first word longer than any argument can be: the command line was rewritten, and the
  // program's file names it.
  process(17, "AppRun\n", std::string(200'000, 'F'), "/tmp/.mount_x/usr/bin/FreeCAD");

  const struct {
    long pid;
    Strings names;
  } cases[] = {
      {10, {"blender"}},
      {11, {"blender-3.4.1-l", "blender-3.4.1-linux"}},
      {12, {"FreeCAD", "freecad"}},
      {13, {"kworker/0:1"}},
      {14, {}},
      {16, {"AppRun", "FreeCAD"}},
      {17, {"AppRun", "FreeCAD"}},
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
