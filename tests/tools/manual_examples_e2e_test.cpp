// End-to-end: the examples in the manual pages (man/*.scd), as written. The pages name real
// devices, which a test machine lacks, so an example passes when the program takes every
// option and file it is given and gets as far as the device: it starts bringing it up, finds
// it missing, or (simulate) prints its path. A usage error (status 2) fails it.
//   In a page's EXAMPLE or EXAMPLES section, an indented line that begins with "spcball" is a
//   command; a literal block (``` ... ```) in spcball.toml(5) is a configuration file.
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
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
using testing::Process;

const std::string kBinary = SPCBALL_BINARY;
const std::filesystem::path kManualFolder = std::filesystem::path(SPCBALL_SOURCE_DIR) / "man";
constexpr std::chrono::seconds kStartTimeout{10};

struct PageExamples {
  std::vector<std::string> commands;
  std::vector<std::string> literalBlocks;
};

PageExamples examplesOf(const std::filesystem::path& page) {
  std::ifstream file(page);
  EXPECT_TRUE(file) << "cannot read " << page;
  PageExamples examples;
  bool inExamples = false;
  bool inBlock = false;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("```")) {
      if (inBlock) {
        inBlock = false;
      } else if (inExamples) {
        inBlock = true;
        examples.literalBlocks.emplace_back();
      }
      continue;
    }
    if (inBlock) {
      examples.literalBlocks.back() += line + "\n";
    } else if (line.starts_with("# ")) {
      inExamples = line == "# EXAMPLE" || line == "# EXAMPLES";
    } else if (inExamples && line.starts_with("\tspcball ")) {
      examples.commands.push_back(line.substr(1));
    }
  }
  return examples;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> result;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    result.push_back(word);
  }
  return result;
}

// Runs `arguments` until it shows it took them (see above), then stops it as a person would.
void expectAccepted(const std::vector<std::string>& arguments) {
  SCOPED_TRACE(::testing::PrintToString(arguments));
  Process tool(arguments);
  const auto reachedTheDevice = [&] {
    for (const char* sign : {"bringing up the Spaceball", "cannot open "}) {
      if (tool.err().find(sign) != std::string::npos) {
        return true;
      }
    }
    return arguments[1] == "simulate" && !tool.outLines().empty();
  };
  EXPECT_TRUE(tool.waitFor(reachedTheDevice, kStartTimeout)) << tool.err();
  tool.signal(SIGINT);
  const std::optional<int> status = tool.wait(kStartTimeout);
  ASSERT_TRUE(status.has_value());
  // 1 is what a missing device ends a monitor with; 0 is a stop. A monitor that has given up a
  // missing device is on its way out when the interrupt comes, its handler gone: the interrupt
  // then ends it (128 + SIGINT), as Ctrl-C would.
  EXPECT_TRUE(*status == 0 || *status == 1 || *status == 128 + SIGINT)
      << "status " << *status << "\n"
      << tool.err();
}

TEST(ManualPageEndToEnd, EveryExampleIsTakenAsWritten) {
  if (!std::filesystem::is_directory(kManualFolder)) {
    GTEST_SKIP() << "no manual pages in " << kManualFolder;
  }
  // Nothing of the machine's own: no configuration file of the user's or the system's, and
  // serve's socket in the test's folder.
  TemporaryFolder folder("spcball-manual");
  setenv("XDG_CONFIG_HOME", folder.path("config").c_str(), 1);
  setenv("SPNAV_SOCKET", folder.path("spnav.sock").c_str(), 1);
  std::size_t commands = 0;
  std::size_t configurations = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kManualFolder)) {
    if (entry.path().extension() != ".scd") {
      continue;
    }
    SCOPED_TRACE(entry.path().string());
    const PageExamples examples = examplesOf(entry.path());
    for (const std::string& command : examples.commands) {
      std::vector<std::string> arguments = words(command);
      arguments[0] = kBinary;
      expectAccepted(arguments);
      ++commands;
    }
    const bool configurationPage = entry.path().filename().string().starts_with("spcball.toml.");
    for (const std::string& block :
         configurationPage ? examples.literalBlocks : std::vector<std::string>{}) {
      const std::string config = folder.write("example.toml", block);
      expectAccepted({kBinary, "serve", "--config", config});
      expectAccepted({kBinary, "monitor", "--format", "text", "--config", config});
      ++configurations;
    }
  }
  // The pages show both; an extractor that lost them would pass on nothing.
  EXPECT_GE(commands, 1u);
  EXPECT_GE(configurations, 1u);
}

}  // namespace
}  // namespace spcball::tools
