#include "host/log_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace spcball::host {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

constexpr milliseconds kWait{5000};

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0); }
  ~Pipe() {
    closeWriteEnd();
    ::close(ends_[0]);
  }
  int readEnd() const { return ends_[0]; }
  int writeEnd() const { return ends_[1]; }
  void closeWriteEnd() {
    if (ends_[1] >= 0) {
      ::close(ends_[1]);
      ends_[1] = -1;
    }
  }
  // Everything until the write end is closed everywhere, or nothing has come for `quiet`.
  std::string readAll(milliseconds quiet = kWait) {
    std::string text;
    for (;;) {
      pollfd readable{readEnd(), POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(quiet.count())) <= 0) {
        return text;
      }
      char buffer[4096];
      const ssize_t count = ::read(readEnd(), buffer, sizeof buffer);
      if (count <= 0) {
        return text;
      }
      text.append(buffer, static_cast<std::size_t>(count));
    }
  }

 private:
  int ends_[2] = {-1, -1};
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Fills the pipe to the brim, so that the next write to it waits for a reader.
std::size_t fillPipe(int writeEnd, char filler) {
  const int flags = ::fcntl(writeEnd, F_GETFL);
  ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(512, filler);
  std::size_t filled = 0;
  for (ssize_t written; (written = ::write(writeEnd, block.data(), block.size())) > 0;) {
    filled += static_cast<std::size_t>(written);
  }
  for (ssize_t written; (written = ::write(writeEnd, block.data(), 1)) > 0;) {
    filled += static_cast<std::size_t>(written);
  }
  ::fcntl(writeEnd, F_SETFL, flags);
  return filled;
}

TEST(LogWriterTest, APipeThatNobodyReadsCostsLinesNotTime) {
  Pipe pipe;
  const std::size_t filled = fillPipe(pipe.writeEnd(), '#');
  ASSERT_GT(filled, 0u);
  constexpr std::size_t kCapacity = 4096;
  LogWriter writer(pipe.writeEnd(), false, "test pipe", kCapacity);
  // Four times what the buffer holds: a writer that waited for the pipe would hang here, and
  // the test with it.
  const std::size_t lineCount = 4 * kCapacity / 15;
  for (std::size_t i = 0; i < lineCount; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "line %09zu\n", i);  // 15 bytes
    writer.write(line);
  }
  const std::uint64_t dropped = writer.droppedLines();
  EXPECT_GT(dropped, 0u);
  EXPECT_FALSE(writer.flush(milliseconds(0)));

  // Once read, what was kept comes out in order, and the drop is told where the lines went.
  std::string text;
  ASSERT_TRUE([&] {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      text += pipe.readAll(milliseconds(10));
      if (writer.flush(milliseconds(0))) {
        text += pipe.readAll(milliseconds(10));
        return true;
      }
    }
    return false;
  }());
  ASSERT_GE(text.size(), filled);
  EXPECT_EQ(text.substr(0, filled), std::string(filled, '#'));
  const std::vector<std::string> lines = linesOf(text.substr(filled));
  ASSERT_FALSE(lines.empty());
  // The writer may take lines out while the pipe is still full, so the drops can come in more
  // than one run: each run has its note, in its place, and the notes add up to every drop.
  std::size_t expected = 0;
  std::uint64_t noted = 0;
  for (const std::string& line : lines) {
    unsigned long long count = 0;
    if (std::sscanf(line.c_str(), "spcball: %llu log lines dropped", &count) == 1) {
      EXPECT_EQ(line, "spcball: " + std::to_string(count) + " log lines dropped");
      noted += count;
      expected += count;
      continue;
    }
    char want[32];
    std::snprintf(want, sizeof want, "line %09zu", expected);
    ASSERT_EQ(line, want);
    ++expected;
  }
  EXPECT_EQ(noted, dropped) << text.substr(0, 200);
  EXPECT_EQ(expected, lineCount);
}

TEST(LogWriterTest, PiecesMakeLinesAndAnUnfinishedLineIsWrittenOnFlush) {
  Pipe pipe;
  LogWriter writer(pipe.writeEnd(), false, "test pipe");
  writer.write("Size=3: ");
  writer.write("0d, ");
  writer.write("\nsecond line\nthird");
  ASSERT_TRUE(writer.flush(kWait));
  pipe.closeWriteEnd();
  EXPECT_EQ(pipe.readAll(milliseconds(100)), "Size=3: 0d, \nsecond line\nthird");
  EXPECT_EQ(writer.droppedLines(), 0u);
}

TEST(LogWriterTest, AFailingLogIsReportedOnceOnStandardError) {
  Pipe standardError;
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(standardError.writeEnd(), STDERR_FILENO), STDERR_FILENO);
  {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    LogWriter writer(full, true, "log file /dev/full");
    for (int i = 0; i < 3; ++i) {
      writer.write("a line the device cannot take\n");
      writer.flush(kWait);
    }
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  standardError.closeWriteEnd();
  const std::string reported = standardError.readAll(milliseconds(100));
  EXPECT_EQ(linesOf(reported).size(), 1u) << reported;
  EXPECT_THAT(reported,
              HasSubstr("cannot write to the log file /dev/full: No space left on device"));
}

}  // namespace
}  // namespace spcball::host
