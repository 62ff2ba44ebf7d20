/*
 * Checks how the text of a log call gets its priority, how that priority is put before each line,
 * and when a descriptor counts as the journal's. The priority is judged from the text alone. The
 * prefix belongs where a line begins, not where a piece does, so the caller keeps the line state
 * between calls. The stream check compares a device:inode text with what fstat gives for the
 * descriptor.
 */
#include "host/log_priority.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace spcball::host {
namespace {

TEST(LogPriority, ErrorFTextIsJudgedByHowItBegins) {
  const std::vector<std::pair<std::string, LogPriority>> cases{
      {"host: cannot open /dev/ttyUSB0: No such file or directory.\n", LogPriority::kWarning},
      {"SPCBALL: Failed to Open Spaceball device \n", LogPriority::kError},
      {"SPCBALL: Failed to Enable Spaceball device. \n", LogPriority::kError},
      {"SPCBALL: Spaceball is not responding.\n", LogPriority::kError},
      {"SPCBALL: spcballConfig: Memory allocation failed\n", LogPriority::kError},
      {"SPCBALL: Control access on Disabled Device \n", LogPriority::kWarning},
      {"SPCBALL: RESET\n", LogPriority::kDebug},
      {"Size=3: ", LogPriority::kDebug},
      {"SPCBALL: Failed", LogPriority::kDebug},  // not one of the messages: a debug line
  };
  for (const auto& [text, priority] : cases) {
    EXPECT_EQ(priorityOfErrorF(text), priority) << text;
  }
}

TEST(LogPriority, EveryLineThatBeginsGetsItsPrefixAcrossPieces) {
  // Each call reads and updates this. The first piece gets <7> and leaves it false, so "0d, " and
  // the newline add no prefix, and the newline sets it true again. " a line" is a warning but goes
  // on under the <6> of "half".
  bool atLineStart = true;
  std::string out;
  out += withPriorityPrefixes("Size=3: ", LogPriority::kDebug, atLineStart);
  out += withPriorityPrefixes("0d, ", LogPriority::kDebug, atLineStart);
  out += withPriorityPrefixes("\n", LogPriority::kDebug, atLineStart);
  out += withPriorityPrefixes("first\nsecond\n", LogPriority::kError, atLineStart);
  out += withPriorityPrefixes("half", LogPriority::kInfo, atLineStart);
  out += withPriorityPrefixes(" a line\n", LogPriority::kWarning, atLineStart);
  EXPECT_EQ(out, "<7>Size=3: 0d, \n<3>first\n<3>second\n<6>half a line\n");
  EXPECT_TRUE(atLineStart);
}

TEST(LogPriority, TheJournalIsKnownByTheDeviceAndInodeOfTheStream) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  struct stat status {};
  ASSERT_EQ(::fstat(ends[1], &status), 0);
  const std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  EXPECT_TRUE(isJournalStream(ends[1], stream.c_str()));
  // The whole text must match: a wrong inode, a missing or non-numeric half, or anything after the
  // inode is refused.
  const std::vector<std::string> others{
      std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1),
      "",
      "12",
      "12:",
      ":12",
      "a:b",
      stream + "x",
      stream + ":1"};
  for (const std::string& value : others) {
    EXPECT_FALSE(isJournalStream(ends[1], value.c_str())) << value;
  }
  EXPECT_FALSE(isJournalStream(ends[1], nullptr));
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace spcball::host
