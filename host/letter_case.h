// Letter case folded as the host and the command compare keys and names: the ASCII letters only,
// so that a key means the same whatever the locale.
#ifndef HOST_LETTER_CASE_H_
#define HOST_LETTER_CASE_H_

#include <string>
#include <string_view>

namespace spcball::host {

// `text` with A to Z made a to z and every other byte left as it is.
inline std::string lowered(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return result;
}

}  // namespace spcball::host

#endif  // HOST_LETTER_CASE_H_
