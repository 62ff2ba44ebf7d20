// A file under /tmp with the given contents, removed when the test is done with it.
#ifndef TESTS_SUPPORT_TEMPORARY_FILE_H_
#define TESTS_SUPPORT_TEMPORARY_FILE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace spcball::testing {

class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& contents) {
    char path[] = "/tmp/spcball-test-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_NE(fd, -1);
    close(fd);
    path_ = path;
    std::ofstream(path_) << contents;
  }
  ~TemporaryFile() { std::remove(path_.c_str()); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace spcball::testing

#endif  // TESTS_SUPPORT_TEMPORARY_FILE_H_
