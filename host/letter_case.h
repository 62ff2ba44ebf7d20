// Letter case folded as the host, the command and the event server compare keys and names: the
// ASCII letters only, so that a key means the same whatever the locale.
#ifndef HOST_LETTER_CASE_H_
#define HOST_LETTER_CASE_H_

#include <string>
#include <string_view>

namespace spcball::host {

// `c` made a to z when it is A to Z, else as it is.
inline char lowered(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A to Z made a to z and every other byte left as it is.
inline std::string lowered(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    c = lowered(c);
  }
  return result;
}

}  // namespace spcball::host

#endif  // HOST_LETTER_CASE_H_
