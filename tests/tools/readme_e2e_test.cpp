// End-to-end: the README's examples, run as they are written. Every fenced block whose info
// string carries the word "test" ("```toml test") is an example meant to work; how it is run
// depends on its language:
//   sh    each line is a command, run by /bin/sh in a folder that holds the built spcball where
//         the set-up commands leave it, build/tools/spcball, and nothing else; each must
//         succeed. The PATH is left as it is, so that a command that only an installed
//         spcball would run fails. These bring a device up (about 5.5 s).
//   toml  a configuration file: `spcball serve --check-config` finds it sound, and
//         `spcball serve --config` and `spcball monitor --config` take it and start bringing
//         the device up.
//   ini   a systemd unit: `systemd-analyze verify` finds nothing to say about it (with the
//         built spcball in its ExecStart), and its ExecStart command line, with %t and %h
//         given, is taken as far as opening the device it names, and ends on SIGTERM as
//         systemd stops it.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temporary_folder.h"
#include "tests/tools/process.h"

namespace spcball::tools {
namespace {

using spcball::testing::TemporaryFolder;
using ::testing::HasSubstr;
using testing::Process;

const std::string kBinary = SPCBALL_BINARY;
const std::string kReadme = SPCBALL_README;
constexpr std::chrono::seconds kCommandTimeout{60};
constexpr std::chrono::seconds kStartTimeout{10};

struct Example {
  std::string language;
  std::string text;
  int line = 0;  // where its fence opens, for messages
};

std::vector<Example> markedExamples(const std::string& path) {
  std::ifstream file(path);
  EXPECT_TRUE(file) << "cannot read " << path;
  std::vector<Example> examples;
  std::optional<Example> open;
  bool inFence = false;
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    if (!line.starts_with("```")) {
      if (open) {
        open->text += line + "\n";
      }
      continue;
    }
    if (inFence) {
      if (open) {
        examples.push_back(*open);
      }
      open.reset();
      inFence = false;
      continue;
    }
    inFence = true;
    std::istringstream info(line.substr(3));
    std::vector<std::string> words;
    for (std::string word; info >> word;) {
      words.push_back(word);
    }
    if (words.size() >= 2 && std::find(words.begin() + 1, words.end(), "test") != words.end()) {
      open = Example{words[0], "", number};
    }
  }
  EXPECT_FALSE(inFence) << path << " ends inside a fenced block";
  return examples;
}

std::string replaced(std::string text, const std::string& what, const std::string& by) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), by);
    at += by.size();
  }
  return text;
}

// Starts `arguments` and checks that it gets as far as bringing the device up (so that every
// option and file was taken), then stops it as a person would.
void expectBringUpStarts(const std::vector<std::string>& arguments) {
  SCOPED_TRACE(::testing::PrintToString(arguments));
  Process tool(arguments);
  EXPECT_TRUE(tool.waitFor(
      [&] { return tool.err().find("bringing up the Spaceball") != std::string::npos; },
      kStartTimeout))
      << tool.err();
  tool.signal(SIGINT);
  EXPECT_EQ(tool.wait(kStartTimeout), 0) << tool.err();
}

void runShellExample(const Example& example) {
  TemporaryFolder folder("spcball-readme");
  std::filesystem::create_directories(folder.path("build/tools"));
  std::filesystem::create_symlink(kBinary, folder.path("build/tools/spcball"));
  std::istringstream lines(example.text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with("#")) {
      continue;
    }
    SCOPED_TRACE(line);
    Process shell({"/bin/sh", "-c", "cd '" + folder.path() + "' && " + line});
    EXPECT_EQ(shell.wait(kCommandTimeout), 0) << shell.err();
  }
}

void runConfigExample(const Example& example) {
  TemporaryFolder folder("spcball-readme");
  const std::string config = folder.write("spcball.toml", example.text);
  Process check({kBinary, "serve", "--check-config", "--config", config});
  EXPECT_EQ(check.wait(kCommandTimeout), 0) << check.err();
  expectBringUpStarts(
      {kBinary, "serve", "--config", config, "--socket", folder.path("spnav.sock")});
  expectBringUpStarts({kBinary, "monitor", "--format", "text", "--config", config});
}

void runUnitExample(const Example& example) {
  TemporaryFolder folder("spcball-readme");
  std::string unit;
  std::string commandLine;
  std::istringstream lines(example.text);
  for (std::string line; std::getline(lines, line);) {
    const std::string key = "ExecStart=";
    const std::size_t blank = line.find(' ');
    if (line.starts_with(key) && blank != std::string::npos) {
      const std::string program = line.substr(key.size(), blank - key.size());
      EXPECT_EQ(std::filesystem::path(program).filename(), "spcball") << line;
      commandLine = line.substr(blank + 1);
      line = key + kBinary + " " + commandLine;
    }
    unit += line + "\n";
  }
  ASSERT_FALSE(commandLine.empty()) << "the unit has no ExecStart";
  Process verify(
      {"/usr/bin/systemd-analyze", "verify", folder.write("units/spcball.service", unit)});
  EXPECT_EQ(verify.wait(kCommandTimeout), 0) << verify.err();
  EXPECT_EQ(verify.err() + verify.out(), "");

  // %t is the runtime folder and %h the home folder; a configuration file where the unit
  // looks for one, so that the command gets as far as the device.
  const std::string runtime = folder.path("run");
  const std::string home = folder.path("home");
  std::filesystem::create_directories(runtime);
  commandLine = replaced(replaced(commandLine, "%t", runtime), "%h", home);
  std::vector<std::string> arguments{kBinary};
  std::istringstream words(commandLine);
  for (std::string word; words >> word;) {
    arguments.push_back(word);
    if (arguments.size() >= 2 && arguments[arguments.size() - 2] == "--config") {
      folder.write(std::filesystem::relative(word, folder.path()).string(), "");
    }
  }
  SCOPED_TRACE(::testing::PrintToString(arguments));
  Process tool(arguments);
  // The device the unit names is a placeholder: the command gets as far as opening it.
  EXPECT_TRUE(tool.waitFor([&] { return tool.err().find("cannot open ") != std::string::npos; },
                           kStartTimeout))
      << tool.err();
  tool.signal(SIGTERM);
  EXPECT_EQ(tool.wait(kStartTimeout), 0) << tool.err();
}

TEST(ReadmeEndToEnd, EveryMarkedExampleRunsAsWritten) {
  const std::vector<Example> examples = markedExamples(kReadme);
  ASSERT_FALSE(examples.empty()) << "no ```LANGUAGE test blocks in " << kReadme;
  std::map<std::string, int> kinds;
  for (const Example& example : examples) {
    SCOPED_TRACE(kReadme + ":" + std::to_string(example.line) + ": ```" + example.language);
    ++kinds[example.language];
    if (example.language == "sh") {
      runShellExample(example);
    } else if (example.language == "toml") {
      runConfigExample(example);
    } else if (example.language == "ini") {
      runUnitExample(example);
    } else {
      ADD_FAILURE() << "no way to run a ```" << example.language << " block";
    }
  }
  // The README shows one of each; an extractor that lost them would pass on nothing.
  EXPECT_GE(kinds["sh"], 1);
  EXPECT_GE(kinds["toml"], 1);
  EXPECT_GE(kinds["ini"], 1);
}

}  // namespace
}  // namespace spcball::tools
