/*
 * Edits TOML text by byte positions, so that comments, order and spacing around a change stay as
 * they were. The parser notes where sections, values and closing braces stand, without converting
 * any value. For each setting the whole text is parsed afresh, because the edit before it moved
 * the offsets and may have added the table this one needs. The edit then goes to the first place
 * that fits: the existing value, an inline table, below a header, beside dotted keys, or a new
 * table at the end. A ParseError stops the run and becomes the caller's error text.
 */
#include "tools/tune/toml_lines.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace spcball::tools {
namespace {

using Path = std::vector<std::string>;

// Where a key's value stands in the text, and what it belongs to.
struct Entry {
  Path path;  // the table's path and the key's, in full
  // Index into Document::sections.
  std::size_t section = 0;
  // This and lineEnd are filled in by keyValue() alone; keys inside an inline table keep 0, so
  // line insertions must pass over entries with an inlineDepth above 0.
  std::size_t lineBegin = 0;
  std::size_t valueBegin = 0;
  // One past the value's last character, before any blanks or comment.
  std::size_t valueEnd = 0;
  std::size_t lineEnd = 0;  // after the line end of the value's last line
  bool dotted = false;      // written as a.b = ..., so that it defines the tables on its way
  int inlineDepth = 0;      // inside this many inline tables
  std::optional<std::size_t> closingBrace;  // set for an inline table value: where its } is
};

struct Section {
  Path table;
  bool arrayOfTables = false;
  std::size_t headerEnd = 0;  // after the header line's end; 0 for the keys before any header
};

// Section 0 always exists, with an empty table path, for the keys before the first header.
// lineEnding follows the first line and is used for every line added.
struct Document {
  std::vector<Section> sections;
  std::vector<Entry> entries;
  std::string lineEnding = "\n";
};

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool isBare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Good for one parse(), which moves the document out. The text is only viewed, so it must outlive
// the parser, and the offsets hold only until it is edited.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Document parse() {
    // A byte order mark is stepped over but stays in the text, so offsets count from its first
    // byte.
    if (text_.starts_with("\xEF\xBB\xBF")) {
      pos_ = 3;
    }
    const std::size_t firstEnd = text_.find('\n');
    if (firstEnd != std::string_view::npos && firstEnd > 0 && text_[firstEnd - 1] == '\r') {
      document_.lineEnding = "\r\n";
    }
    document_.sections.push_back(Section{});
    while (pos_ < text_.size()) {
      const std::size_t lineBegin = pos_;
      skipBlanks();
      if (atLineEnd()) {
        finishLine();
      } else if (peek() == '[') {
        header();
      } else {
        keyValue(lineBegin);
      }
    }
    return std::move(document_);
  }

 private:
  // Past the end this answers a NUL, which ends loops that wait for a certain character to stop
  // matching; loops that run until a character is found must test pos_ as well.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  [[noreturn]] void fail(const std::string& what) const {
    // pos_ can lie one past the end, when a backslash is the last character and two were skipped,
    // hence the minimum.
    const auto line =
        1 + std::count(text_.begin(), text_.begin() + std::min(pos_, text_.size()), '\n');
    throw ParseError("line " + std::to_string(line) + ": " + what);
  }

  void skipBlanks() {
    while (peek() == ' ' || peek() == '\t') {
      ++pos_;
    }
  }

  // Blanks, line ends and comments, as between the values of an array.
  void skipWhitespaceAndComments() {
    for (;;) {
      skipBlanks();
      if (peek() == '#') {
        while (pos_ < text_.size() && peek() != '\n') {
          ++pos_;
        }
      } else if (peek() == '\n' || (peek() == '\r' && peek(1) == '\n')) {
        pos_ += peek() == '\r' ? 2 : 1;
      } else {
        return;
      }
    }
  }

  // A comment counts as a line end, since nothing more of the value can follow it; a lone carriage
  // return does not.
  bool atLineEnd() const {
    return pos_ >= text_.size() || peek() == '\n' || peek() == '#' ||
           (peek() == '\r' && peek(1) == '\n');
  }

  // The rest of the line, a comment at most, and its end.
  void finishLine() {
    skipBlanks();
    if (peek() == '#') {
      while (pos_ < text_.size() && peek() != '\n') {
        ++pos_;
      }
    }
    // After this check a carriage return can only be the first half of a line end, so the two
    // steps below take exactly one line end.
    if (pos_ < text_.size() && !atLineEnd()) {
      fail("unexpected text after a value");
    }
    if (peek() == '\r') {
      ++pos_;
    }
    if (peek() == '\n') {
      ++pos_;
    }
  }

  // Quoted and bare spellings must give the same string, because paths are compared by it: "mode"
  // and mode are one key. Escapes are read between double quotes only; in single quotes a
  // backslash is an ordinary character.
  std::string quotedKey() {
    const char quote = peek();
    ++pos_;
    std::string result;
    while (pos_ < text_.size() && peek() != quote) {
      if (peek() == '\n') {
        fail("a quoted key ends at the end of its line");
      }
      if (quote == '"' && peek() == '\\') {
        ++pos_;
        switch (peek()) {
          case 'n':
            result += '\n';
            break;
          case 't':
            result += '\t';
            break;
          case 'r':
            result += '\r';
            break;
          case 'b':
            result += '\b';
            break;
          case 'f':
            result += '\f';
            break;
          default:
            // \uXXXX does not occur in the names this editor looks for; kept as written, it
            // matches none of them.
            result += '\\';
            result += peek();
        }
        ++pos_;
        continue;
      }
      result += peek();
      ++pos_;
    }
    if (peek() != quote) {
      fail("a quoted key has no closing quote");
    }
    ++pos_;
    return result;
  }

  // Blanks around the dots are dropped and dots within quotes do not split: a . "b.c" gives the
  // two names a and b.c. It stops after trailing blanks, so callers can test the next character
  // directly.
  Path keyPath() {
    Path path;
    for (;;) {
      skipBlanks();
      if (peek() == '"' || peek() == '\'') {
        path.push_back(quotedKey());
      } else {
        const std::size_t begin = pos_;
        while (isBare(peek())) {
          ++pos_;
        }
        if (pos_ == begin) {
          fail("a key was expected");
        }
        path.emplace_back(text_.substr(begin, pos_ - begin));
      }
      skipBlanks();
      if (peek() != '.') {
        return path;
      }
      ++pos_;
    }
  }

  void header() {
    ++pos_;
    Section section;
    section.arrayOfTables = peek() == '[';
    if (section.arrayOfTables) {
      ++pos_;
    }
    section.table = keyPath();
    if (peek() != ']' || (section.arrayOfTables && peek(1) != ']')) {
      fail("a table header has no closing bracket");
    }
    pos_ += section.arrayOfTables ? 2 : 1;
    finishLine();
    // Taken after the rest of the line, so that a first key goes below the header and its comment.
    section.headerEnd = pos_;
    document_.sections.push_back(std::move(section));
  }

  void keyValue(std::size_t lineBegin) {
    const Path key = keyPath();
    if (peek() != '=') {
      fail("a key must be followed by =");
    }
    ++pos_;
    skipBlanks();
    // The stored path is full: b.c = 1 under [a] becomes a, b, c, and is marked dotted because the
    // key as written has two names.
    Path path = document_.sections.back().table;
    path.insert(path.end(), key.begin(), key.end());
    const std::size_t index = value(std::move(path), key.size() > 1, 0);
    finishLine();
    // The reference may be taken only now: reading an inline table adds entries, which can move
    // the whole vector.
    Entry& entry = document_.entries[index];
    entry.lineBegin = lineBegin;
    entry.lineEnd = pos_;
  }

  // Reads the value at the current position for the key at `path`; answers its entry's index.
  std::size_t value(Path path, bool dotted, int inlineDepth) {
    Entry entry;
    entry.path = std::move(path);
    entry.section = document_.sections.size() - 1;
    entry.dotted = dotted;
    entry.inlineDepth = inlineDepth;
    entry.valueBegin = pos_;
    const std::size_t index = document_.entries.size();
    // Stored before its members are read, so an outer table comes before them. The local copy is
    // stale from here on; later positions go in through the index.
    document_.entries.push_back(entry);
    if (peek() == '{') {
      inlineTable(index, inlineDepth + 1);
    } else {
      skipValue();
    }
    document_.entries[index].valueEnd = pos_;
    return index;
  }

  // Members become entries with full paths: a = {b = {c = 1}} gives a, a.b and a.b.c at depths 0,
  // 1 and 2. A comma must be followed by another key, so {b = 1,} fails.
  void inlineTable(std::size_t index, int depth) {
    ++pos_;
    std::vector<std::size_t> members;
    skipBlanks();
    if (peek() != '}') {
      for (;;) {
        const Path key = keyPath();
        if (peek() != '=') {
          fail("a key in an inline table must be followed by =");
        }
        ++pos_;
        skipBlanks();
        Path path = document_.entries[index].path;
        path.insert(path.end(), key.begin(), key.end());
        members.push_back(value(std::move(path), key.size() > 1, depth));
        skipBlanks();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        break;
      }
    }
    if (peek() != '}') {
      fail("an inline table has no closing brace");
    }
    document_.entries[index].closingBrace = pos_;
    ++pos_;
  }

  void skipString() {
    const char quote = peek();
    // An empty string has two quotes but no third, so it is read as a single-line string that
    // closes at once.
    const bool multiline = peek(1) == quote && peek(2) == quote;
    pos_ += multiline ? 3 : 1;
    for (;;) {
      if (pos_ >= text_.size()) {
        fail("a string has no closing quote");
      }
      // Skips the escaped character too, so that \" does not end the string; single-quoted strings
      // have no escapes.
      if (quote == '"' && peek() == '\\') {
        pos_ += 2;
        continue;
      }
      if (!multiline && peek() == '\n') {
        fail("a string ends at the end of its line");
      }
      if (peek() == quote && (!multiline || (peek(1) == quote && peek(2) == quote))) {
        pos_ += multiline ? 3 : 1;
        // A multi-line string may end in up to two more quotes of its own.
        while (multiline && peek() == quote) {
          ++pos_;
        }
        return;
      }
      ++pos_;
    }
  }

  void skipValue() {
    if (peek() == '"' || peek() == '\'') {
      skipString();
      return;
    }
    if (peek() == '[') {
      ++pos_;
      // Commas are passed over wherever they stand, so a trailing one is accepted; line ends and
      // comments may come between values, and nested arrays recurse.
      for (;;) {
        skipWhitespaceAndComments();
        if (peek() == ']') {
          ++pos_;
          return;
        }
        if (pos_ >= text_.size()) {
          fail("an array has no closing bracket");
        }
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == '{') {
          skipInlineTableText();
          continue;
        }
        skipValue();
      }
    }
    if (peek() == '{') {
      skipInlineTableText();
      return;
    }
    // A number, boolean or other bare word is not checked, as only its end matters for an edit.
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && peek() != ' ' && peek() != '\t' && peek() != '\n' &&
           peek() != '\r' && peek() != '#' && peek() != ',' && peek() != ']' && peek() != '}') {
      ++pos_;
    }
    // This must fail rather than return: in the array loop above, a stray } would otherwise be met
    // again without end.
    if (pos_ == begin) {
      fail("a value was expected");
    }
  }

  // An inline table inside an array: nothing in it is a place for a setting.
  void skipInlineTableText() {
    ++pos_;
    int depth = 1;
    while (depth > 0) {
      if (pos_ >= text_.size() || peek() == '\n') {
        fail("an inline table has no closing brace");
      }
      // Strings are skipped whole, so that a brace inside quotes does not change the depth.
      if (peek() == '"' || peek() == '\'') {
        skipString();
        continue;
      }
      depth += peek() == '{' ? 1 : (peek() == '}' ? -1 : 0);
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Document document_;
};

// A path counts as its own prefix. The size test comes first because std::equal reads as many
// names from path as prefix has.
bool startsWith(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Each name is quoted on its own where needed, so a and b.c become a."b.c".
std::string dottedKey(Path::const_iterator begin, Path::const_iterator end) {
  std::string text;
  for (auto it = begin; it != end; ++it) {
    text += (text.empty() ? "" : ".") + tomlKey(*it);
  }
  return text;
}

// The blanks that begin the line at `lineBegin`.
std::string indentationAt(const std::string& text, std::size_t lineBegin) {
  std::size_t end = lineBegin;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) {
    ++end;
  }
  return text.substr(lineBegin, end - lineBegin);
}

// A line of its own at `at`, which is the start of a line or the end of the text.
void insertLine(std::string& text, std::size_t at, const std::string& line,
                const std::string& lineEnding) {
  std::string inserted = line + lineEnding;
  // A last line without an end gets one first: a = 1 followed by b = 2 must not become one line.
  if (at == text.size() && !text.empty() && text.back() != '\n') {
    inserted = lineEnding + inserted;
  }
  text.insert(at, inserted);
}

// Makes one edit and returns at once, since any change to the text makes the document's offsets
// stale. Entries directly under an array-of-tables header are passed over, because the same path
// can occur there once per element. The value goes in as given, so it must already be TOML, as
// tomlString() makes it.
void apply(std::string& text, const KeySetting& setting) {
  const Document document = Parser(text).parse();
  Path full = setting.table;
  full.push_back(setting.key);
  const auto inArrayOfTables = [&](const Entry& entry) {
    return document.sections[entry.section].arrayOfTables;
  };

  // The key is there already: only its value changes.
  for (const Entry& entry : document.entries) {
    if (entry.path == full && !inArrayOfTables(entry)) {
      // Only the value's own characters go, so x = 1 # note keeps its comment.
      text.replace(entry.valueBegin, entry.valueEnd - entry.valueBegin, setting.value);
      return;
    }
  }
  // Its table, or one on the way to it, is an inline table: the key goes into the innermost.
  const Entry* holder = nullptr;
  for (const Entry& entry : document.entries) {
    // The longest matching path wins: for the key c of table a.b, a = {b = {}} picks b's braces
    // and not a's. When b is missing, the outer table takes the dotted member b.c instead.
    if (entry.closingBrace && startsWith(full, entry.path) && !inArrayOfTables(entry) &&
        (holder == nullptr || entry.path.size() > holder->path.size())) {
      holder = &entry;
    }
  }
  if (holder != nullptr) {
    const std::string member =
        dottedKey(full.begin() + static_cast<long>(holder->path.size()), full.end()) + " = " +
        setting.value;
    // Steps back over the blanks before the brace, so { x = 1 } becomes { x = 1, c = 2 }. If that
    // reaches the opening brace the table is empty and takes no comma.
    std::size_t last = *holder->closingBrace;
    while (last > holder->valueBegin && (text[last - 1] == ' ' || text[last - 1] == '\t')) {
      --last;
    }
    if (text[last - 1] == '{') {
      text.insert(*holder->closingBrace, " " + member + " ");
    } else {
      text.insert(last, ", " + member);
    }
    return;
  }
  // Its table has a header: after the table's last key.
  for (std::size_t index = 0; index < document.sections.size(); ++index) {
    const Section& section = document.sections[index];
    if (index == 0 || section.arrayOfTables || section.table != setting.table) {
      continue;
    }
    const Entry* last = nullptr;
    for (const Entry& entry : document.entries) {
      // Members of inline tables are left out, as they have no line positions. Using the last key
      // rather than the section's end keeps the blank lines and comments before the next header
      // where they are.
      if (entry.section == index && entry.inlineDepth == 0) {
        last = &entry;
      }
    }
    const std::string line = tomlKey(setting.key) + " = " + setting.value;
    if (last == nullptr) {
      insertLine(text, section.headerEnd, line, document.lineEnding);
    } else {
      insertLine(text, last->lineEnd, indentationAt(text, last->lineBegin) + line,
                 document.lineEnding);
    }
    return;
  }
  // Its table was made by dotted keys (a.b = 1 makes the table a): one more beside the last.
  const Entry* lastDotted = nullptr;
  for (const Entry& entry : document.entries) {
    const Path& sectionTable = document.sections[entry.section].table;
    // TOML forbids a header for a table that dotted keys have defined, so the new key must be
    // dotted too. The section's table has to be shorter than the wanted one for the key to be
    // written relative to it: b.c = 1 under [a] gets b.d = 2 as its neighbour for table a.b.
    if (entry.dotted && entry.inlineDepth == 0 && !inArrayOfTables(entry) &&
        sectionTable.size() < setting.table.size() && startsWith(entry.path, setting.table) &&
        entry.path.size() > setting.table.size()) {
      lastDotted = &entry;
    }
  }
  if (lastDotted != nullptr) {
    const Path& sectionTable = document.sections[lastDotted->section].table;
    insertLine(text, lastDotted->lineEnd,
               indentationAt(text, lastDotted->lineBegin) +
                   dottedKey(full.begin() + static_cast<long>(sectionTable.size()), full.end()) +
                   " = " + setting.value,
               document.lineEnding);
    return;
  }
  // A table the file lacks: at its end, after a blank line.
  std::string added;
  if (!text.empty() && text.back() != '\n') {
    added += document.lineEnding;
  }
  // Looks at the text before anything is added: an empty file gets no blank line, while a = 1
  // without a line end gets two line ends, one to finish the line and one for the gap.
  const bool endsBlank = text.empty() || text.ends_with("\n\n") || text.ends_with("\n\r\n") ||
                         text == "\n" || text == "\r\n";
  if (!endsBlank) {
    added += document.lineEnding;
  }
  added += tomlHeader(setting.table) + document.lineEnding + tomlKey(setting.key) + " = " +
           setting.value + document.lineEnding;
  text += added;
}

}  // namespace

std::string tomlString(std::string_view text) {
  std::string result = "\"";
  for (const char c : text) {
    // As a signed char, a byte of a UTF-8 character would be negative and taken for a control
    // character; as unsigned it passes through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      result += '\\';
      result += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      result += escape;
    } else {
      result += c;
    }
  }
  return result + "\"";
}

std::string tomlKey(std::string_view name) {
  // all_of is true for an empty name, which TOML allows only in quotes, so it is tested apart.
  const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), isBare);
  return bare ? std::string(name) : tomlString(name);
}

std::string tomlHeader(const std::vector<std::string>& table) {
  return "[" + dottedKey(table.begin(), table.end()) + "]";
}

// All or nothing: the settings are applied to a copy, and one failure gives no text at all. They
// go in the order given, so two keys of a table the file lacks share one header: the first adds it
// and the second finds it. `error` is set only on failure.
std::optional<std::string> withSettings(std::string_view text,
                                        const std::vector<KeySetting>& settings,
                                        std::string& error) {
  std::string result(text);
  try {
    for (const KeySetting& setting : settings) {
      apply(result, setting);
    }
  } catch (const ParseError& failure) {
    error = failure.what();
    return std::nullopt;
  }
  return result;
}

}  // namespace spcball::tools
