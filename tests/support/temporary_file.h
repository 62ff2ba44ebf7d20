// A file in the temporary folder with the given contents, removed when the test is done with it.
#ifndef TESTS_SUPPORT_TEMPORARY_FILE_H_
#define TESTS_SUPPORT_TEMPORARY_FILE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/temporary_path.h"
#include "tests/support/stop_cleanup.h"

namespace spcball::testing {

class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& contents) {
    std::string path = host::temporaryPattern("spcball-test");
    const int fd = mkstemp(path.data());
    EXPECT_NE(fd, -1);
    close(fd);
    path_ = path;
    atStop_ = removeOnStop(path_);
    std::ofstream(path_) << contents;
  }
  ~TemporaryFile() {
    std::remove(path_.c_str());
    forgetOnStop(atStop_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int atStop_ = -1;
};

}  // namespace spcball::testing

#endif  // TESTS_SUPPORT_TEMPORARY_FILE_H_
