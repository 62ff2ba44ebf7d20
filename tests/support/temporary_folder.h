// A folder of the test's own in the temporary folder, removed with everything in it when the
// test is done with it, so that tests can run side by side.
#ifndef TESTS_SUPPORT_TEMPORARY_FOLDER_H_
#define TESTS_SUPPORT_TEMPORARY_FOLDER_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/temporary_path.h"
#include "tests/support/stop_cleanup.h"

namespace spcball::testing {

class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& name = "spcball-test") {
    std::string pattern = host::temporaryPattern(name);
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    atStop_ = removeOnStop(pattern);
  }
  ~TemporaryFolder() {
    std::filesystem::remove_all(directory_);
    forgetOnStop(atStop_);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  // The folder, or `name` inside it.
  std::string path(const std::string& name = "") const {
    return name.empty() ? directory_.string() : (directory_ / name).string();
  }
  // Writes `contents` to `name` inside the folder (making the folders on the way) and answers
  // its path.
  std::string write(const std::string& name, const std::string& contents) const {
    const auto file = directory_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << contents;
    return file.string();
  }

 private:
  std::filesystem::path directory_;
  int atStop_ = -1;
};

}  // namespace spcball::testing

#endif  // TESTS_SUPPORT_TEMPORARY_FOLDER_H_
