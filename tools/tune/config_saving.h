// Writing the configuration file as `spcball tune` saves it: replaced at once or not at all,
// with its owner and mode, and only after the new text has been read back from disk by the
// reader that `serve` uses.
#ifndef TOOLS_TUNE_CONFIG_SAVING_H_
#define TOOLS_TUNE_CONFIG_SAVING_H_

#include <functional>
#include <optional>
#include <string>

namespace spcball::tools {

// The file's bytes; nothing when it does not exist. Throws std::runtime_error with a message
// that names the file when it exists but cannot be read.
std::optional<std::string> readFileText(const std::string& path);

struct SaveOutcome {
  enum class Kind {
    kSaved,
    kReadOnly,  // the file, or its folder, cannot be written by this user
    kFailed,    // the check refused the written text, or writing failed; the file is as it was
  };
  Kind kind = Kind::kFailed;
  std::string message;  // what happened, for kReadOnly and kFailed
};

// Whether this user could save `path`: write the file where it exists, else create it in the
// nearest folder on its way that exists (the folders missing below it are made on saving, as
// for a first ~/.config/spcball/config.toml).
bool maySave(const std::string& path);

// Writes `text` to a new file beside `path` (where `path` leads, for a symbolic link), with the
// owner and mode of the file it replaces (0644 for a new one, in folders made as needed),
// flushes it to disk, hands its
// path to `check`, and only when that answers true renames it over the file and flushes the
// folder. `check` sets its argument to the reason when it refuses.
SaveOutcome saveFileText(
    const std::string& path, const std::string& text,
    const std::function<bool(const std::string& writtenPath, std::string& why)>& check);

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_CONFIG_SAVING_H_
