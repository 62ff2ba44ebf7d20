// Where the programs and their tests put temporary files and folders: the folder that $TMPDIR
// names, so that a user or a test runner can move them, else /tmp.
#ifndef HOST_TEMPORARY_PATH_H_
#define HOST_TEMPORARY_PATH_H_

#include <cstdlib>
#include <string>
#include <string_view>

namespace spcball::host {

inline std::string temporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

// A pattern for mkstemp or mkdtemp: the temporary folder, `name`, and the six characters that
// those calls replace.
inline std::string temporaryPattern(std::string_view name) {
  return temporaryDirectory() + "/" + std::string(name) + "-XXXXXX";
}

}  // namespace spcball::host

#endif  // HOST_TEMPORARY_PATH_H_
