// What a value must look like, said to a user whose value the TOML parser could not read at all
// (`device = /dev/ttyUSB0`, `DominantAxisOnly = maybe`): the parser's own words name no key and
// no fix.
#ifndef TOOLS_CONFIG_VALUE_FORMS_H_
#define TOOLS_CONFIG_VALUE_FORMS_H_

#include <optional>
#include <string>
#include <string_view>

namespace spcball::tools {

// The message for a parse failure at `line` (from 1) of `text`, when that line gives a key this
// configuration knows: "KEY = VALUE: expected FORM", the key with its table as other messages
// name it ("serve.x.invert = maybe: expected true or false"). Nothing for any other failure,
// which keeps the parser's words.
std::optional<std::string> unreadableValueMessage(std::string_view text, std::size_t line);

}  // namespace spcball::tools

#endif  // TOOLS_CONFIG_VALUE_FORMS_H_
