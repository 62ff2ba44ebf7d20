/*
 * Checks the script parser by its results: the steps it returns, the notes it adds for motion that
 * a host would hold back, and the exact text of its errors. A bad line yields no script and an
 * error that names the line; a note leaves the script valid. Loading from a file goes through the
 * same errors with the path in front.
 */
#include "sim/script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace spcball::sim {
namespace {

using namespace std::chrono_literals;

// The text mixes what the parser has to accept: comments, blank lines, leading blanks, a CR before
// the newline, signs, decimal and 0x numbers, and a last line without a newline.
TEST(ScriptParser, ReadsEveryKindOfStep) {
  const char* text =
      "# a comment line\n"
      "\n"
      "motion 100 -200 300 -400 500 -600   # trailing comment\n"
      "motion -32768 32767 0 0 +5 0x10\r\n"
      "  buttons 0x0FFF\n"
      "buttons 65\n"
      "key 3\n"
      "\tpause 250\n"
      "pause 0\n"
      "raw 44 0d 0xff 5E a\n"
      "key 0";
  std::string error;
  const std::optional<Script> script = parseScript(text, error);
  ASSERT_TRUE(script) << error;
  // Motion steps have period 0 here, since a script line gives only the six axes. Raw bytes are
  // hexadecimal with or without 0x, so a alone is 0x0A, while 0x10 on an axis is 16.
  const Script expected{
      Packet{MotionPacket{0, {100, -200, 300, -400, 500, -600}}},
      Packet{MotionPacket{0, {-32768, 32767, 0, 0, 5, 16}}},
      Packet{ButtonPacket{0x0FFF}},
      Packet{ButtonPacket{65}},
      Packet{KeyPacket{3}},
      Pause{250ms},
      Pause{0ms},
      RawBytes{{0x44, 0x0D, 0xFF, 0x5E, 0x0A}},
      Packet{KeyPacket{0}},
  };
  EXPECT_EQ(*script, expected);
}

// An empty script is a success, distinct from the empty optional that reports an error.
TEST(ScriptParser, AnEmptyScriptHasNoSteps) {
  std::string error;
  const std::optional<Script> script = parseScript("# nothing\n\n   \n", error);
  ASSERT_TRUE(script) << error;
  EXPECT_TRUE(script->empty());
}

// The jump, and the ways up that pass: steps of 5000 at most, a shrink, a sign change.
TEST(ScriptParser, NotesTheMotionStepsAHostHoldsBack) {
  std::string error;
  std::vector<std::string> notes;
  ASSERT_TRUE(
      parseScript("motion 500 0 0 0 0 0\n"
                  "motion 10000 -10000 0 0 0 5000\n"
                  "motion 10000 0 0 -5001 5001 0\n"
                  "pause 20\n"
                  "motion 0 5000 0 0 0 -5000\n"
                  "motion 0 10000 0 5000 0 0\n"
                  "motion 0 -9000 0 0 0 0\n"
                  "motion 0 0 0 0 5600 0\n",
                  error, &notes))
      << error;
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "line 2: motion x 10000 after 500 and y -10000 after 0 grow by more "
                       "than 5000, which a host holds back as a glitch: it moves x and y only "
                       "1000 a packet toward them; step there by 5000 at most",
                       "line 3: motion x 10000 after 1500, a -5001 after 0 and b 5001 after 0 "
                       "grow by more than 5000, which a host holds back as a glitch: it moves x "
                       "only 1000 and a and b only 500 a packet toward them; step there by 5000 "
                       "at most",
                       "line 8: motion b 5600 after 0 grows by more than 5000, which a host holds "
                       "back as a glitch: it moves b only 500 a packet toward it; step there by "
                       "5000 at most"}));
}

struct BadLine {
  const char* text;
  const char* error;
};

class ScriptParserErrors : public ::testing::TestWithParam<BadLine> {};

// The whole message is compared, so a change of wording in the parser has to be made in the table
// as well.
TEST_P(ScriptParserErrors, NameTheLineAndTheProblem) {
  std::string error;
  EXPECT_FALSE(parseScript(GetParam().text, error));
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    BadLines, ScriptParserErrors,
    ::testing::Values(
        BadLine{"motion 1 2 3\n", "line 1: motion takes 6 values (x y z a b c), found 3"},
        BadLine{"pause 10\nmotion 1 2 3 4 5 6 7\n",
                "line 2: motion takes 6 values (x y z a b c), found 7"},
        BadLine{"\n\nmotion 1 2 x 4 5 6\n", "line 3: axis value 'x' is not a number"},
        BadLine{"motion 1 2 3 4 5 32768\n",
                "line 1: axis value 32768 is out of range -32768 to 32767"},
        BadLine{"motion 1 2 3 4 5 6.5\n", "line 1: axis value '6.5' is not a number"},
        BadLine{"buttons 4096\n", "line 1: button mask 4096 is out of range 0 to 4095"},
        BadLine{"buttons\n", "line 1: buttons takes 1 value (a mask of buttons 0-11), found 0"},
        BadLine{"key 4\n", "line 1: key 4 is out of range 0 to 3"},
        BadLine{"key --1\n", "line 1: key '--1' is not a number"},
        BadLine{"pause -1\n", "line 1: pause -1 is out of range 0 to 3600000"},
        BadLine{"pause 1 2\n", "line 1: pause takes 1 value (milliseconds), found 2"},
        BadLine{"raw\n", "line 1: raw takes at least one byte in hexadecimal"},
        BadLine{"raw 0d 100\n", "line 1: raw byte '100' is not one or two hexadecimal digits"},
        BadLine{"raw zz\n", "line 1: raw byte 'zz' is not one or two hexadecimal digits"},
        BadLine{"Motion 1 2 3 4 5 6\n",
                "line 1: unknown step 'Motion' (expected motion, buttons, key, pause or raw)"}));

TEST(ScriptFile, ErrorsNameTheFile) {
  const std::string path = ::testing::TempDir() + "sim_script_test.txt";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // loadScript reads it.
  std::ofstream(path) << "motion 0 0 0 0 0 0\nkey 9\n";
  std::string error;
  EXPECT_FALSE(loadScript(path, error));
  EXPECT_EQ(error, path + ": line 2: key 9 is out of range 0 to 3");
  std::remove(path.c_str());

  // The file was just removed, so the same path now tests a failed open. The message replaces the
  // earlier one in error and ends in the system's text for a missing file.
  EXPECT_FALSE(loadScript(path, error));
  EXPECT_EQ(error, "cannot read script '" + path + "': No such file or directory");
}

}  // namespace
}  // namespace spcball::sim
