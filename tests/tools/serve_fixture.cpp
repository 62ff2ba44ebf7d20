/*
 * Points server and client at one socket in the test's directory, through SPNAV_SOCKET set before
 * each test.
 */
#include "tests/tools/serve_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace spcball::tools::testing {

void ServeFixture::SetUp() {
  socketPath_ = std::filesystem::path(pathOf("spnav.sock")).lexically_normal().string();
  ::setenv("SPNAV_SOCKET", socketPath_.c_str(), 1);
}

void ServeFixture::TearDown() {
  ::unsetenv("SPNAV_SOCKET");
}

std::string ServeFixture::pathOf(const std::string& name) const {
  return directory_.path() + "/" + name;
}

std::string ServeFixture::write(const std::string& name, const std::string& contents) const {
  const std::string path = pathOf(name);
  // The temporary stream closes with this statement, so the contents are flushed before the path
  // is returned.
  std::ofstream(path) << contents;
  return path;
}

bool waitUntilServing(Process& serve) {
  return serve.waitFor([&] { return !serve.outLines().empty(); }, std::chrono::seconds(10));
}

std::string failureOf(Process& serve) {
  // Leaves a failing server time to write its last messages; one still running yields those so
  // far.
  serve.wait(std::chrono::seconds(1));
  return serve.err();
}

}  // namespace spcball::tools::testing
