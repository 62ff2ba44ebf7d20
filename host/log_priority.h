// How important a log line is, and how it shows in the systemd journal: when standard error is
// the journal, every line starts with its priority in the sd-daemon form ("<3>", "<4>", "<6>",
// "<7>"), so that `journalctl -p warning` finds the lines that matter. Elsewhere lines stay as
// they are.
#ifndef HOST_LOG_PRIORITY_H_
#define HOST_LOG_PRIORITY_H_

#include <string>
#include <string_view>

namespace spcball::host {

// The syslog levels a line may have.
enum class LogPriority { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// Whether `journalStream`, the value of JOURNAL_STREAM ("DEVICE:INODE", as systemd sets it for
// a service whose output goes to the journal), names the file open at `fd`. False for a null or
// malformed value.
bool isJournalStream(int fd, const char* journalStream);

// The priority of a piece of ErrorF text, from how it begins: the host's own lines ("host: ")
// are warnings; of the Spaceball driver's, the messages it always writes are errors (the one
// about a disabled device a warning), and every other is one of its debug messages.
LogPriority priorityOfErrorF(std::string_view text);

// `text` with "<N>" in front of each line that begins in it. `atLineStart` says whether the
// text before ended a line, and is left saying whether this one does.
std::string withPriorityPrefixes(std::string_view text, LogPriority priority, bool& atLineStart);

}  // namespace spcball::host

#endif  // HOST_LOG_PRIORITY_H_
