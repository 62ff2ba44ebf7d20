// The settings fuzz target's body on seeded inputs: valid options, files and command lines, and
// random damage to them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fuzz/settings_harness.h"

namespace spcball::fuzzing {
namespace {

using namespace std::string_literals;

// The selector goes in as a raw byte 0, 1 or 2, not a digit, and the full size is passed on, so
// zero bytes inside the text survive. An empty result means that everything held.
std::string run(char selector, const std::string& text) {
  const std::string input = std::string(1, selector) + text;
  return runSettingsParsing(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Selector 0 goes with a single option, 1 with the text of a file and 2 with a command line. The s
// suffix keeps what follows a zero byte, where a plain literal would end.
const std::vector<std::pair<char, std::string>> kExamples = {
    {0, "TransEnable=off"},
    {0, "dominantaxisonly = yes"},
    {0, "RotEnable="},
    {0, "=1"},
    {0, "Unknown=1"},
    {1, "DominantAxisOnly = true\nRotEnable = \"off\"\n"},
    {1, "TransEnable = 0\n[table]\nx = 1\n"},
    {1, "TransEnable = 2\n"},
    {1, "RotEnable = [1, 2]\n"},
    {1, "= broken"},
    {1, "\xff\xfe\x00garbage"s},
    {2, "monitor\0--option\0TransEnable=off\0--count\0005"s},
    {2, "monitor\0--rate\0300"s},
    {2, "monitor\0--config\0/nonexistent/spcball.toml"s},
    {2, "monitor\0--config\0/dev/tty0"s},
    {2, "monitor\0--config=/dev/stdin"s},
    {2, "simulate\0--script\0/proc/self/fd/0"s},
    {2, "simulate\0--drop\0-1"s},
    {2, "--help"},
    {2, ""},
    {2, "nothing"},
};

TEST(SettingsHarnessTest, HoldsOnExamples) {
  for (const auto& [selector, text] : kExamples) {
    EXPECT_EQ(run(selector, text), "") << int(selector) << ": " << text;
  }
}

TEST(SettingsHarnessTest, HoldsOnDamagedExamples) {
  // One generator serves all rounds, so a failing round comes up again only when the rounds before
  // it are run too.
  std::mt19937 random(7);
  auto pick = [&](std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(0, high)(random);
  };
  for (int round = 0; round < 2000; ++round) {
    // The binding copies the pair, so damage to the text never reaches kExamples and does not pile
    // up between rounds.
    auto [selector, text] = kExamples[pick(kExamples.size() - 1)];
    for (std::size_t edits = pick(4); edits > 0; --edits) {
      const std::size_t at = pick(text.size());
      switch (pick(2)) {
        case 0:
          text.insert(at, 1, static_cast<char>(pick(255)));
          break;
        case 1:
          if (at < text.size()) {
            text.erase(at, 1);
          }
          break;
        default:
          // Repeats a prefix inside the text: =1 with its two-byte prefix inserted at 1 becomes
          // ==11.
          text.insert(at, text.substr(0, pick(text.size())));
          break;
      }
    }
    ASSERT_EQ(run(selector, text), "") << "round " << round;
  }
}

}  // namespace
}  // namespace spcball::fuzzing
