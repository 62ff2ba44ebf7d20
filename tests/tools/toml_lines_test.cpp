// The TOML line editor: a table of files, each with the settings made in it and the bytes that
// must come out; each result must read back as TOML with the values set.
#include "tools/tune/toml_lines.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace spcball::tools {
namespace {

// Streams whatever concrete type the node holds, so two nodes can be compared as text without the
// test knowing whether each is a number, a boolean or a string.
std::string printed(const toml::node& node) {
  std::ostringstream text;
  node.visit([&](const auto& value) { text << value; });
  return text.str();
}

// The settings of one case go to withSettings in a single call, in this order, so later ones meet
// the text that earlier ones may have added to. The label goes into the failure messages.
struct Case {
  const char* label;
  std::string before;
  std::vector<KeySetting> settings;
  std::string after;
};

// A setting is the path of its table, the key, and the value as TOML source. The names in the path
// are plain, and any quoting they need is left to the editor.
const KeySetting kSensitivity{{"serve"}, "sensitivity", "1.5"};
const KeySetting kXInvert{{"serve", "x"}, "invert", "true"};
// The value brings its own quotes because it is TOML source: without them, rx would not read as a
// string.
const KeySetting kFreecadMap{{"serve", "profile", "FreeCAD", "c"}, "map", "\"rx\""};

// Where a new key goes depends on how its table was made. With serve.x.invert at the top level,
// map becomes serve.x.map on the line after it, and dead_zone becomes serve.dead_zone. A [serve]
// header there would define a second time a table that the dotted keys had made, which TOML
// forbids. A table that exists nowhere gets a header at the end of the file instead, after a blank
// line unless the file was empty.
const std::vector<Case> kCases = {
    {"a changed value keeps its spacing and its comment",
     "# mine\n[serve]\nsensitivity=1.0   # was too fast\nfull_scale = 350\n",
     {kSensitivity},
     "# mine\n[serve]\nsensitivity=1.5   # was too fast\nfull_scale = 350\n"},
    {"odd spacing, quoted keys and a header with blanks",
     "  [ serve . \"x\" ]  # x\n\t\"invert\"   =   false\n",
     {kXInvert},
     "  [ serve . \"x\" ]  # x\n\t\"invert\"   =   true\n"},
    {"a new key after the last key of its table, before the comments of the next",
     "[serve]\nfull_scale = 350\n\n# the x axis\n[serve.x]\ninvert = false\n",
     {kSensitivity},
     "[serve]\nfull_scale = 350\nsensitivity = 1.5\n\n# the x axis\n[serve.x]\ninvert = false\n"},
    {"a new key in a table without keys goes under its header, indented like nothing",
     "[serve]\n\n[serve.y]\n  invert = true\n",
     {kSensitivity, {{"serve", "y"}, "map", "\"z\""}},
     "[serve]\nsensitivity = 1.5\n\n[serve.y]\n  invert = true\n  map = \"z\"\n"},
    {"a missing table at the end, after a blank line",
     "DominantAxisOnly = true\n[serve]\nsensitivity = 1\n",
     {kXInvert, {{"serve", "x"}, "dead_zone", "20"}},
     "DominantAxisOnly = true\n[serve]\nsensitivity = 1\n\n[serve.x]\ninvert = true\ndead_zone = "
     "20\n"},
    {"a missing profile table with a quoted name",
     "[serve]\n",
     {{{"serve", "profile", "blender*", "a"}, "sensitivity", "0.5"}},
     "[serve]\n\n[serve.profile.\"blender*\".a]\nsensitivity = 0.5\n"},
    {"an empty file", "", {kSensitivity}, "[serve]\nsensitivity = 1.5\n"},
    {"a file without a final line end",
     "rate = 9600",
     {kSensitivity},
     "rate = 9600\n\n[serve]\nsensitivity = 1.5\n"},
    {"an inline table: a value in it, and a new key into it",
     "[serve]\nx = { invert = false, dead_zone = 5 }  # inline\n",
     {kXInvert, {{"serve", "x"}, "map", "\"y\""}},
     "[serve]\nx = { invert = true, dead_zone = 5, map = \"y\" }  # inline\n"},
    {"an empty inline table, and one that holds a table on the way",
     "[serve]\ny = {}\nprofile = { FreeCAD = { sensitivity = 2 } }\n",
     {{{"serve", "y"}, "invert", "true"}, kFreecadMap},
     "[serve]\ny = { invert = true }\nprofile = { FreeCAD = { sensitivity = 2, c.map = \"rx\" } "
     "}\n"},
    {"tables made by dotted keys get dotted keys",
     "serve.sensitivity = 1.0\nserve.x.invert = false\n",
     {{{"serve"}, "dead_zone", "3"}, {{"serve", "x"}, "map", "\"y\""}},
     "serve.sensitivity = 1.0\nserve.x.invert = false\nserve.x.map = \"y\"\nserve.dead_zone = 3\n"},
    {"a dotted key in its parent's table is the key itself",
     "[serve]\nx.invert = false\n",
     {kXInvert},
     "[serve]\nx.invert = true\n"},
    {"CRLF line ends stay CRLF, new lines too",
     "# w\r\n[serve]\r\nsensitivity = 1.0\r\n",
     {kSensitivity, kXInvert, {{"serve"}, "dead_zone", "4"}},
     "# w\r\n[serve]\r\nsensitivity = 1.5\r\ndead_zone = 4\r\n\r\n[serve.x]\r\ninvert = true\r\n"},
    {"multi-line values and strings that look like headers are passed over",
     "notes = \"\"\"\n[serve]\nsensitivity = 9\n\"\"\"\nlist = [\n  1, # one\n  2,\n]\n[serve]\n"
     "sensitivity = 1\n",
     {kSensitivity},
     "notes = \"\"\"\n[serve]\nsensitivity = 9\n\"\"\"\nlist = [\n  1, # one\n  2,\n]\n[serve]\n"
     "sensitivity = 1.5\n"},
    {"a table header that is a prefix of another is not it",
     "[serve.x]\ninvert = false\n",
     {kSensitivity},
     "[serve.x]\ninvert = false\n\n[serve]\nsensitivity = 1.5\n"},
};

TEST(TomlLines, EachFileChangesOnlyWhereItMust) {
  for (const Case& c : kCases) {
    std::string error;
    const auto after = withSettings(c.before, c.settings, error);
    // The result is dereferenced below, so a refusal has to end the test here, with the editor's
    // own message.
    ASSERT_TRUE(after) << c.label << ": " << error;
    EXPECT_EQ(*after, c.after) << c.label;
    // And it reads as TOML with every value set.
    toml::table parsed;
    // A parse error is caught so that the failure names the case; FAIL then leaves the test, and
    // later cases do not run.
    try {
      parsed = toml::parse(*after);
    } catch (const toml::parse_error& failure) {
      FAIL() << c.label << ": " << failure.description();
    }
    for (const KeySetting& setting : c.settings) {
      // The walk starts at the root and goes down one name at a time. For serve, x it takes the
      // table serve, then x inside it, however the file spells them: header, dotted key or inline
      // table.
      const toml::node* node = &parsed;
      for (const std::string& name : setting.table) {
        // Once a name is missing or is no table, the node is null and stays null for the remaining
        // names, so a broken path ends in the assertion below and not in a crash.
        node = node != nullptr && node->is_table() ? node->as_table()->get(name) : nullptr;
      }
      const toml::node* value =
          node != nullptr && node->is_table() ? node->as_table()->get(setting.key) : nullptr;
      ASSERT_NE(value, nullptr) << c.label << ": " << setting.key;
      // The wanted value is parsed behind a key of its own, because TOML has no document that is
      // only a value. The table is kept in a variable since get returns a pointer into it.
      const toml::table expected = toml::parse("v = " + setting.value);
      EXPECT_EQ(printed(*value), printed(*expected.get("v"))) << c.label << ": " << setting.key;
    }
  }
}

// The string opened on the second line has no closing quote before the line ends. Lines are
// counted from 1 in the message, and the result is empty.
TEST(TomlLines, AFileThatDoesNotReadSaysWhere) {
  std::string error;
  EXPECT_FALSE(withSettings("[serve]\nsensitivity = \"1\n", {kSensitivity}, error));
  EXPECT_EQ(error, "line 2: a string ends at the end of its line");
}

// Letters, digits, hyphen and underscore can stand bare in a key; a star, a blank, a quote or an
// empty name forces quotes. In a header each part is judged by itself, so only Free CAD is quoted
// there.
TEST(TomlLines, NamesAreQuotedOnlyWhenTheyMustBe) {
  EXPECT_EQ(tomlKey("FreeCAD-1_0"), "FreeCAD-1_0");
  EXPECT_EQ(tomlKey("blender*"), "\"blender*\"");
  EXPECT_EQ(tomlKey("a \"b\"\\"), "\"a \\\"b\\\"\\\\\"");
  EXPECT_EQ(tomlKey(""), "\"\"");
  EXPECT_EQ(tomlString("tab\there"), "\"tab\\u0009here\"");
  EXPECT_EQ(tomlHeader({"serve", "profile", "Free CAD", "x"}), "[serve.profile.\"Free CAD\".x]");
}

}  // namespace
}  // namespace spcball::tools
