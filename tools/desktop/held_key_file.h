// The X key codes an XTEST output holds down, kept in a small file that is written before each
// press: a process killed with keys down cannot release them, and the X server keeps them down
// for good. The next one to start for the same display reads the file and releases them.
#ifndef TOOLS_DESKTOP_HELD_KEY_FILE_H_
#define TOOLS_DESKTOP_HELD_KEY_FILE_H_

#include <set>
#include <string>

namespace spcball::desktop {

class HeldKeyFile {
 public:
  explicit HeldKeyFile(std::string path) : path_(std::move(path)) {}

  // The key codes the file names; none when it is missing or unreadable.
  std::set<int> read() const;
  // Replaces the file's key codes with `codes` (removes it when there are none). False, with
  // errno set, when it cannot be written.
  bool write(const std::set<int>& codes) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The file's name for `display` (as DISPLAY names it), in the user's runtime folder.
std::string heldKeyFileName(const std::string& display);

}  // namespace spcball::desktop

#endif  // TOOLS_DESKTOP_HELD_KEY_FILE_H_
