// Writing the configuration file as `spcball tune` saves it: replaced at once or not at all,
// with its owner and mode, and only after the new text has been read back from disk by the
// reader that `serve` uses.
//
// The path is followed one name at a time from a folder already open, never as a string the
// system resolves again, so that what is checked is what is written: the file's owner is read,
// the new file made and renamed, all relative to one descriptor of its folder. Run as root, the
// save follows no link and enters no folder that another user owns or may write (a sticky
// folder such as /tmp excepted), since that user could point it at any file of root's.
#ifndef TOOLS_TUNE_CONFIG_SAVING_H_
#define TOOLS_TUNE_CONFIG_SAVING_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace spcball::tools {

// The file's bytes; nothing when it does not exist. Throws std::runtime_error with a message
// that names the file when it exists but cannot be read.
std::optional<std::string> readFileText(const std::string& path);

// A user as messages name one: "nobody (uid 65534)", or "uid 1234" when it has no name here.
std::string describeUser(uid_t user);

struct SaveOutcome {
  enum class Kind {
    kSaved,
    kReadOnly,  // the file, or its folder, cannot be written by this user
    kUnsafe,    // root's path goes through a link or a folder that another user controls
    kFailed,    // the check refused the written text, or writing failed; the file is as it was
  };
  Kind kind = Kind::kFailed;
  std::string message;  // what happened, for every kind but kSaved
};

// Why this user could not save `path` (kReadOnly or kUnsafe), or nothing when saving should
// work: the file is writable where it exists, else the nearest folder on its way that exists is
// (the folders missing below it are made on saving, as for a first ~/.config/spcball/config.toml).
std::optional<SaveOutcome> savingProblem(const std::string& path);

// Writes `text` to a new file beside `path` (where `path` leads, for a symbolic link), with the
// owner and mode of the file it replaces (0644 for a new one, in folders made as needed),
// flushes it to disk, hands its text as read back from the disk to `check`, and only when that
// answers true renames it over the file and flushes the folder. `check` sets its argument to the
// reason when it refuses.
SaveOutcome saveFileText(
    const std::string& path, const std::string& text,
    const std::function<bool(const std::string& writtenText, std::string& why)>& check);

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_CONFIG_SAVING_H_
