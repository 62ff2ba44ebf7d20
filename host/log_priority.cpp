/*
 * Chooses a syslog level for a piece of log text from how it begins, and marks lines with a level
 * for the systemd journal. One function checks whether a descriptor is the journal's, one maps
 * text to a level, and one inserts the prefixes, carrying the line position between calls through
 * the caller's flag.
 */
#include "host/log_priority.h"

#include <sys/stat.h>

#include <array>
#include <cinttypes>
#include <cstdio>

namespace spcball::host {
namespace {

struct KnownMessage {
  std::string_view start;
  LogPriority priority;
};

// What the driver writes whatever its debug switch says.
constexpr std::array<KnownMessage, 5> kDriverMessages{{
    {"SPCBALL: Failed to Open Spaceball device", LogPriority::kError},
    {"SPCBALL: Failed to Enable Spaceball device.", LogPriority::kError},
    {"SPCBALL: Spaceball is not responding.", LogPriority::kError},
    {"SPCBALL: spcballConfig: Memory allocation failed", LogPriority::kError},
    {"SPCBALL: Control access on Disabled Device", LogPriority::kWarning},
}};

}  // namespace

bool isJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) {
    return false;
  }
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
  char rest = 0;
  // The %c catches trailing text: "8:42" converts two items and goes on to the comparison, while
  // "8:42x" converts three and "8:" one.
  if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) {
    return false;
  }
  struct stat status {};
  return ::fstat(fd, &status) == 0 && static_cast<std::uintmax_t>(status.st_dev) == device &&
         static_cast<std::uintmax_t>(status.st_ino) == inode;
}

LogPriority priorityOfErrorF(std::string_view text) {
  if (text.starts_with("host: ")) {
    return LogPriority::kWarning;
  }
  for (const KnownMessage& message : kDriverMessages) {
    if (text.starts_with(message.start)) {
      return message.priority;
    }
  }
  return LogPriority::kDebug;
}

// With level 4 and the flag true, "a\nb" becomes "<4>a\n<4>b" and the flag ends false, so the next
// piece continues that line unmarked.
std::string withPriorityPrefixes(std::string_view text, LogPriority priority, bool& atLineStart) {
  const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
  std::string result;
  result.reserve(text.size() + prefix.size());
  for (const char c : text) {
    if (atLineStart) {
      result += prefix;
    }
    result += c;
    atLineStart = c == '\n';
  }
  return result;
}

}  // namespace spcball::host
