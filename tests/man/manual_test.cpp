// The manual pages against the command: every subcommand and every option that the command's
// parser takes must be documented in spcball(1), where a reader of that command looks, and every
// configuration key in spcball.toml(5). The lists come from the parser's own help, so a new
// option cannot be left out of the manual unnoticed.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/cli/command_line.h"
#include "tools/config/config_values.h"
#include "tools/config/driver_settings.h"
#include "tools/config/shaping_settings.h"

namespace spcball::tools {
namespace {

constexpr const char* kCommandPage = "spcball(1) (man/spcball.1.scd)";
constexpr const char* kConfigPage = "spcball.toml(5) (man/spcball.toml.5.scd)";
constexpr const char* kOptionCharacters =
    "-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string readSource(const std::string& name) {
  std::ifstream file(std::string(SPCBALL_MANUAL_DIR) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The lines of the help block that starts with `title` ("Options:"), up to the blank line.
std::vector<std::string> helpBlock(const std::string& help, const std::string& title) {
  std::vector<std::string> lines;
  std::istringstream in(help);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (inside && line.empty()) {
      break;
    }
    if (inside) {
      lines.push_back(line);
    }
    inside = inside || line == title;
  }
  return lines;
}

std::string help(const std::vector<std::string>& arguments) {
  std::vector<std::string> line{"spcball"};
  line.insert(line.end(), arguments.begin(), arguments.end());
  line.push_back("--help");
  return parseCommandLine(line).message;
}

// "-h,--help  Print ..." and "--rate BPS:{...}" give their names: "-h", "--help", "--rate".
std::set<std::string> optionsOf(const std::vector<std::string>& arguments) {
  std::set<std::string> options;
  for (const std::string& line : helpBlock(help(arguments), "Options:")) {
    if (!line.starts_with("  -")) {
      continue;
    }
    std::istringstream list(line.substr(2, line.find(' ', 2) - 2));
    std::string name;
    while (std::getline(list, name, ',')) {
      options.insert(name);
    }
  }
  return options;
}

std::vector<std::string> subcommands() {
  std::vector<std::string> names;
  for (const std::string& line : helpBlock(help({}), "Subcommands:")) {
    if (line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return names;
}

// The page's sections by heading ("# OPTIONS", "## monitor"), each with the options it sets in
// bold (*--device*), as an option's entry does; bold text around more than a name ("*spcball
// monitor --device*") is not an entry.
std::map<std::string, std::set<std::string>> optionsBySection(const std::string& page) {
  std::map<std::string, std::set<std::string>> sections;
  std::istringstream in(page);
  std::string line;
  std::string heading;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) {
      heading = line;
      sections[heading];
      continue;
    }
    for (std::size_t start = line.find("*-"); start != std::string::npos;
         start = line.find("*-", start + 1)) {
      const std::size_t end = line.find_first_not_of(kOptionCharacters, start + 1);
      if (end != std::string::npos && line[end] == '*') {
        sections[heading].insert(line.substr(start + 1, end - start - 1));
      }
    }
  }
  return sections;
}

TEST(ManualTest, ParserHelpListsWhatThisTestReads) {
  // Guards the test itself: an empty list would let every check below pass.
  EXPECT_TRUE(optionsOf({}).contains("--version"));
  const std::vector<std::string> commands = subcommands();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_TRUE(optionsOf({"monitor"}).contains("--device"));
}

TEST(ManualTest, CommandPageDocumentsEverySubcommandAndOption) {
  const std::string page = readSource("spcball.1.scd");
  ASSERT_FALSE(page.empty()) << "cannot read " << kCommandPage;
  auto sections = optionsBySection(page);
  const std::set<std::string> everywhere = optionsOf({});
  for (const std::string& option : everywhere) {
    EXPECT_TRUE(sections["# OPTIONS"].contains(option))
        << kCommandPage << " does not document the option " << option
        << " that every command takes: add a *" << option << "* entry to \"# OPTIONS\"";
  }
  for (const std::string& command : subcommands()) {
    const std::string heading = "## " + command;
    EXPECT_TRUE(sections.contains(heading))
        << kCommandPage << " has no section for `spcball " << command << "`: add \"" << heading
        << "\" under \"# COMMANDS\", with an entry for each of its options";
    EXPECT_NE(page.find("*spcball* *" + command + "*"), std::string::npos)
        << kCommandPage << " leaves `spcball " << command << "` out of \"# SYNOPSIS\"";
    const std::set<std::string> accepted = optionsOf({command});
    for (const std::string& option : accepted) {
      if (everywhere.contains(option)) {
        continue;
      }
      EXPECT_TRUE(sections[heading].contains(option))
          << kCommandPage << " does not document the option " << option << " of `spcball "
          << command << "`: add a *" << option << "* entry to the \"" << heading << "\" section";
    }
    for (const std::string& option : sections[heading]) {
      EXPECT_TRUE(accepted.contains(option))
          << kCommandPage << " documents " << option << " in \"" << heading << "\", but `spcball "
          << command << "` takes no such option";
    }
  }
}

TEST(ManualTest, ConfigPageDocumentsEveryKey) {
  const std::string page = readSource("spcball.toml.5.scd");
  ASSERT_FALSE(page.empty()) << "cannot read " << kConfigPage;
  std::vector<std::string> keys(kPortKeys.begin(), kPortKeys.end());
  for (const auto& option : kDriverOptions) {
    keys.emplace_back(option.key);
  }
  // The [serve] keys, as the command's help lists them ("  dead_zone = 0  ...").
  std::istringstream shaping(kShapingHelp);
  std::string line;
  while (std::getline(shaping, line)) {
    const std::size_t equals = line.find(" = ");
    if (line.starts_with("  ") && line[2] != ' ' && line[2] != '[' && equals != std::string::npos) {
      keys.push_back(line.substr(2, equals - 2));
    }
  }
  ASSERT_GE(keys.size(), 9u);
  for (const std::string& key : keys) {
    EXPECT_TRUE(page.find("*" + key + "* (") != std::string::npos)
        << kConfigPage << " does not document the key " << key << ": add an entry \"*" << key
        << "* (TYPE)\" with its range and default";
  }
}

}  // namespace
}  // namespace spcball::tools
