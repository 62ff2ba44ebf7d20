// Items listed as a sentence lists them, for the messages of the host, the simulator and the
// command: "x", "x and y", "x, y and z".
#ifndef HOST_WORD_LIST_H_
#define HOST_WORD_LIST_H_

#include <string>
#include <string_view>
#include <vector>

namespace spcball::host {

// `items` separated by commas, the last two joined by `last` ("and", "or").
inline std::string listedInWords(const std::vector<std::string>& items,
                                 std::string_view last = "and") {
  std::string text;
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (index > 0) {
      text += index + 1 == items.size() ? " " + std::string(last) + " " : ", ";
    }
    text += items[index];
  }
  return text;
}

}  // namespace spcball::host

#endif  // HOST_WORD_LIST_H_
