/*
 * Stores key codes as decimal text, one to a line, and replaces the file as a whole on each write.
 */
#include "tools/desktop/held_key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace spcball::desktop {

std::set<int> HeldKeyFile::read() const {
  std::set<int> codes;
  std::ifstream file(path_);
  int code = 0;
  // Stops at the first text that is no number and keeps the codes before it.
  while (file >> code) {
    // X key codes lie between 8 and 255.
    if (code >= 8 && code <= 255) {
      codes.insert(code);
    }
  }
  return codes;
}

bool HeldKeyFile::write(const std::set<int>& codes) const {
  if (codes.empty()) {
    // A file that is already missing is the wanted state, so ENOENT counts as success.
    return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
  }
  std::string text;
  for (const int code : codes) {
    text += std::to_string(code) + "\n";
  }
  // Written aside and renamed, so that a process killed halfway leaves the earlier file whole.
  const std::string aside = path_ + ".new";
  const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved before close() and unlink(), which may change errno; the caller reports it.
  const int error = errno;
  ::close(fd);
  if (!written || ::rename(aside.c_str(), path_.c_str()) != 0) {
    const int failure = written ? errno : error;
    ::unlink(aside.c_str());
    errno = failure;
    return false;
  }
  return true;
}

std::string heldKeyFileName(const std::string& display) {
  std::string name;
  // A slash in the display's name would make the file name a path: "/tmp/x:0" becomes "_tmp_x:0".
  for (const char c : display) {
    name += c == '/' ? '_' : c;
  }
  return "spcball-desktop-keys-" + name;
}

}  // namespace spcball::desktop
