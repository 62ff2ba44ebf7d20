/*
 * Turns a line the TOML parser could not read into a message naming its key and the form its value
 * must have. Since a failed parse leaves no document to ask, it works on the raw text: the line is
 * split at its first equals sign, the nearest table header above gives the front of the path, and
 * formAt looks the joined path up among the port, driver, serve table and shaping forms. A step
 * that cannot read its part gives nothing, and then the whole message is dropped.
 */
#include "tools/config/value_forms.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <span>
#include <vector>

#include "host/escaped_bytes.h"
#include "tools/config/config_values.h"
#include "tools/config/driver_settings.h"
#include "tools/config/port_settings.h"
#include "tools/config/serve_tables.h"
#include "tools/config/shaping_settings.h"

namespace spcball::tools {
namespace {

// A value as long as this is shown cut, with "..." after it.
constexpr std::size_t kLongestShownValue = 60;

// The carriage return counts as blank, so that in a file with CRLF line ends a header still ends
// in ']' when tableAt looks for it. Text of blanks alone gives an empty view.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The parts of a dotted TOML key (`serve.profile."blender*".x`), or nothing when it is none.
std::optional<std::vector<std::string>> dottedKey(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
      ++at;
    }
    // Reached for empty text and also after a dot with nothing behind it, so `serve.` gives
    // nothing rather than the shorter path `serve`.
    if (at == text.size()) {
      return std::nullopt;
    }
    std::string part;
    if (text[at] == '"' || text[at] == '\'') {
      const char quote = text[at];
      // A quoted part runs to the next quote of the same kind, so dots and blanks inside it stay
      // part of the name.
      const std::size_t end = text.find(quote, at + 1);
      if (end == std::string_view::npos) {
        return std::nullopt;
      }
      part = std::string(text.substr(at + 1, end - at - 1));
      at = end + 1;
    } else {
      const std::size_t start = at;
      // The cast is needed because std::isalnum is undefined for a negative char, which a byte
      // above ASCII can be.
      while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) != 0 ||
                                  text[at] == '_' || text[at] == '-')) {
        ++at;
      }
      if (at == start) {
        return std::nullopt;
      }
      part = std::string(text.substr(start, at - start));
    }
    parts.push_back(std::move(part));
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
      ++at;
    }
    if (at == text.size()) {
      return parts;
    }
    // Only a dot may join two parts: `a b` gives nothing.
    if (text[at] != '.') {
      return std::nullopt;
    }
    ++at;
  }
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  // The bound is inclusive, so text that ends in a line feed yields a last empty line ("a\n" gives
  // "a" and "") and empty text yields one line.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The table that the last header before `line` (from 0) opens; empty for the top level, nothing
// for one that does not read or is an array of tables.
std::optional<std::vector<std::string>> tableAt(const std::vector<std::string_view>& lines,
                                                std::size_t line) {
  // Counts down from the line above `line` to the first, without ever looking at `line` itself.
  for (std::size_t at = line; at-- > 0;) {
    std::string_view header = trimmed(lines[at]);
    if (!header.starts_with('[')) {
      continue;
    }
    // The search must stop here: going on to an earlier header would put the key in a table it
    // does not belong to.
    if (header.starts_with("[[")) {
      return std::nullopt;
    }
    if (const std::size_t comment = header.find(" #"); comment != std::string_view::npos) {
      header = trimmed(header.substr(0, comment));
    }
    if (!header.ends_with(']')) {
      return std::nullopt;
    }
    return dottedKey(header.substr(1, header.size() - 2));
  }
  return std::vector<std::string>{};
}

// What a value of the key at `path` must look like, when this configuration knows the key.
std::optional<std::string> formAt(const std::vector<std::string>& path) {
  if (path.size() == 1) {
    if (const auto form = portValueForm(path[0])) {
      return form;
    }
    if (findDriverOption(path[0]) != nullptr) {
      return std::string("true or false");
    }
    return std::nullopt;
  }
  if (path.empty() || path[0] != kServeTable) {
    return std::nullopt;
  }
  // [serve] and a [serve.profile.NAME] hold the same keys.
  std::size_t table = 1;
  // Skips the profile's name: serve.profile.FreeCAD.x.sensitivity leaves x and sensitivity in
  // `within`, just as serve.x.sensitivity does. Four parts are the least that hold a name and a
  // key.
  if (path.size() >= 4 && path[1] == "profile") {
    table = 3;
  }
  const std::span<const std::string> within(path.begin() + static_cast<std::ptrdiff_t>(table),
                                            path.end());
  if (within.size() == 1) {
    return shapingValueForm("", within[0]);
  }
  if (within.size() == 2) {
    for (const ServeTable& other : serveTables()) {
      // A table with a reader of its own is settled here, even when it offers no form; the axis
      // tables are asked only when no name matches.
      if (other.key == within[0]) {
        return other.valueForm ? other.valueForm(within[1]) : std::nullopt;
      }
    }
    return shapingValueForm(within[0], within[1]);
  }
  return std::nullopt;
}

// The cut comes before the escaping, so the limit counts bytes of the value and no escape is
// split. A value of 61 bytes shows its first 60 and "...".
std::string shownValue(std::string_view value) {
  const bool cut = value.size() > kLongestShownValue;
  const std::string_view shown = cut ? value.substr(0, kLongestShownValue) : value;
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(shown.data()), shown.size());
  return host::escapedBytes(bytes, {.lineEndsAsHex = true, .keepBytesAboveAscii = true}) +
         (cut ? "..." : "");
}

}  // namespace

std::optional<std::string> unreadableValueMessage(std::string_view text, std::size_t line) {
  const std::vector<std::string_view> lines = linesOf(text);
  if (line == 0 || line > lines.size()) {
    return std::nullopt;
  }
  const std::string_view assignment = lines[line - 1];
  const std::size_t equals = assignment.find('=');
  if (equals == std::string_view::npos) {
    return std::nullopt;
  }
  auto key = dottedKey(assignment.substr(0, equals));
  auto path = tableAt(lines, line - 1);
  if (!key || !path) {
    return std::nullopt;
  }
  // The header's parts go in front, so `x.invert` under [serve] and `invert` under [serve.x] reach
  // the same path.
  path->insert(path->end(), key->begin(), key->end());
  const auto form = formAt(*path);
  if (!form) {
    return std::nullopt;
  }
  std::string name;
  for (const std::string& part : *path) {
    name += (name.empty() ? "" : ".") + keyText(part);
  }
  std::string_view value = trimmed(assignment.substr(equals + 1));
  // Past an unquoted value, a # begins a comment.
  if (!value.starts_with('"') && !value.starts_with('\'')) {
    value = trimmed(value.substr(0, value.find('#')));
  }
  return name + " = " + shownValue(value) + ": expected " + *form;
}

}  // namespace spcball::tools
