// Changes to a TOML file that leave the rest of it as its author wrote it: only the values of the
// keys that change are rewritten, in place, on their own lines; a new key goes on a line of its
// own after the last key of its table (into the braces of an inline table, or beside the dotted
// keys that made its table); a table the file lacks goes at its end. Comments, blank lines,
// order, spacing, quoting and line ends (LF or CRLF) of everything else stay byte for byte.
//
//   withSettings("[serve]   # mine\nsensitivity=1.0\n",
//                {{{"serve"}, "sensitivity", "1.5"}, {{"serve", "x"}, "invert", "true"}})
//   == "[serve]   # mine\nsensitivity=1.5\n\n[serve.x]\ninvert = true\n"
#ifndef TOOLS_TUNE_TOML_LINES_H_
#define TOOLS_TUNE_TOML_LINES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spcball::tools {

struct KeySetting {
  std::vector<std::string> table;  // {"serve", "profile", "blender*", "a"}
  std::string key;
  std::string value;  // as TOML text: 1.5, true, "rx"

  friend bool operator==(const KeySetting&, const KeySetting&) = default;
};

// `text` with every one of `settings` in it, in order, or nothing when `text` does not read as
// TOML far enough to place them; `error` then says where.
std::optional<std::string> withSettings(std::string_view text,
                                        const std::vector<KeySetting>& settings,
                                        std::string& error);

// A key or table name as TOML writes it: bare when it may be, else a quoted string.
std::string tomlKey(std::string_view name);
// A TOML basic string, in double quotes.
std::string tomlString(std::string_view text);
// "[serve.profile.\"blender*\".a]"
std::string tomlHeader(const std::vector<std::string>& table);

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_TOML_LINES_H_
