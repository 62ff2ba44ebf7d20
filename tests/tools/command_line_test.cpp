/*
 * Checks how a command line and configuration text become typed settings, and what the user reads
 * when they do not. The first tests call the option, configuration and publishing functions
 * directly; the later ones go through the parse helper, which puts the program name in front and
 * calls parseCommandLine. Its result carries a variant, a message and an exit code: a usable
 * command fills the variant, while help, version and usage errors leave it at std::monostate and
 * speak through the message. Many expectations are tables of input and wording, so changing a
 * message or an accepted range means changing them too.
 */
#include "tools/cli/command_line.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/services.h"
#include "tests/support/temporary_file.h"
#include "tools/config/config_values.h"
#include "tools/config/driver_settings.h"

namespace spcball::tools {
namespace {

using spcball::testing::TemporaryFile;

using ::testing::HasSubstr;
using ::testing::Not;

// Crosses each spelling with each entry of kDriverOptions, so an option added to that table is
// covered without a change here. The upper-case OFF row shows that the value is matched without
// regard to case.
TEST(OptionAssignmentTest, SetsEachOptionFromEveryBooleanSpelling) {
  const std::vector<std::pair<std::string, bool>> values{
      {"on", true},  {"off", false}, {"true", true}, {"false", false}, {"yes", true},
      {"no", false}, {"1", true},    {"0", false},   {"OFF", false}};
  for (const auto& option : kDriverOptions) {
    for (const auto& [text, expected] : values) {
      SCOPED_TRACE(std::string(option.key) + "=" + text);
      DriverSettings settings;
      // Starts from the opposite of the expected value, through the member pointer held in the
      // table entry. An assignment that reported success but wrote nothing would then fail the
      // check below.
      settings.*(option.value) = !expected;
      std::string error;
      ASSERT_TRUE(applyOptionAssignment(settings, std::string(option.key) + "=" + text, error))
          << error;
      EXPECT_EQ(settings.*(option.value), expected);
    }
  }
  DriverSettings settings;
  std::string error;
  // The key is matched without regard to case as well: rotenable reaches rotEnable, which is on in
  // fresh settings, so the change to off is visible.
  ASSERT_TRUE(applyOptionAssignment(settings, "rotenable=off", error));
  EXPECT_FALSE(settings.rotEnable);
}

// A refused assignment has two duties: to quote the part it could not read, and to leave the
// settings as they were. An empty value and a missing equals sign are different faults:
// "TransEnable=" complains about the value "", whereas "TransEnable" asks for KEY=VALUE.
TEST(OptionAssignmentTest, RefusesWhatItCannotReadAndSaysWhat) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Foo=on", "unknown option \"Foo\" (known: DominantAxisOnly, TransEnable, RotEnable)"},
      {"TransEnable=maybe", "TransEnable takes on/off, true/false, yes/no or 1/0, not \"maybe\""},
      {"TransEnable=", "not \"\""},
      {"TransEnable", "expected KEY=VALUE"},
      {"=on", "unknown option \"\""},
      {"RotEnable=on\x1b[2J", "\"on\\x1b[2J\""},
  };
  // The last row puts a raw escape byte into the value and expects it back as the four visible
  // characters \x1b, so that quoting bad input cannot send control sequences to the user's
  // terminal.
  for (const auto& [assignment, message] : cases) {
    SCOPED_TRACE(assignment);
    DriverSettings settings;
    std::string error;
    EXPECT_FALSE(applyOptionAssignment(settings, assignment, error));
    EXPECT_THAT(error, HasSubstr(message));
    EXPECT_EQ(settings, DriverSettings{});
  }
}

// The driver options of a configuration given as text, parsed once and read as the command reads
// its file.
bool readDriverConfig(DriverSettings& settings, std::string_view text, std::string_view sourceName,
                      std::string& error) {
  // The error comes from whichever step failed: applyDriverConfig runs only when there is a parsed
  // document, so a syntax error is not overwritten by a later one.
  const auto document = parseConfigText(text, sourceName, error);
  return document && applyDriverConfig(settings, *document, sourceName, error);
}

// The three lines use one form each: a TOML boolean, the integer 0 and the quoted string "off".
// All of them end up as plain booleans.
TEST(ConfigTextTest, ReadsBooleansIntegersAndStrings) {
  DriverSettings settings;
  std::string error;
  ASSERT_TRUE(readDriverConfig(settings,
                               "# spcball\nDominantAxisOnly = true\nTransEnable = 0\n"
                               "RotEnable = \"off\"\n",
                               "test.toml", error))
      << error;
  // The initializer follows the order dominantAxisOnly, transEnable, rotEnable; reordering the
  // members of DriverSettings would change the meaning of every such literal in these tests.
  EXPECT_EQ(settings, (DriverSettings{true, false, false}));
  // The same settings object is used again on purpose: an empty text is a valid configuration and
  // must keep what was set before, not return the options to their defaults.
  ASSERT_TRUE(readDriverConfig(settings, "", "empty.toml", error));
  EXPECT_EQ(settings, (DriverSettings{true, false, false}));
}

TEST(ConfigTextTest, FaultsNameTheSourceAndTheLineAndChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"TransEnable = false\nSpeed = 3\n", "my.toml:2: unknown key \"Speed\""},
      {"RotEnable = 2\n", "my.toml:1: option RotEnable takes on/off"},
      {"\n\nRotEnable = \"perhaps\"\n",
       "my.toml:3: option RotEnable takes on/off, true/false, "
       "yes/no or 1/0, not \"perhaps\""},
      {"RotEnable = [1]\n", "not an array"},
      {"[RotEnable]\n", "not a table"},
      {"RotEnable = 0.5\n", "not a floating-point number"},
      {"TransEnable = \n", "my.toml:1: "},
      {"TransEnable = true\nTransEnable = false\n", "my.toml:2: "},
      {std::string("TransEnable = tr\0ue", 19), "my.toml:1: "},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    DriverSettings settings;
    std::string error;
    EXPECT_FALSE(readDriverConfig(settings, text, "my.toml", error));
    EXPECT_THAT(error, HasSubstr(message));
    EXPECT_EQ(settings, DriverSettings{});
  }
}

// Published values are the words on and off under the device's name, whatever spelling the
// settings were read from. The mixed values true, false, true would expose a swap between
// neighbouring options.
TEST(PublishTest, EntersEveryOptionForTheDevice) {
  host::OptionTable table;
  publish(DriverSettings{true, false, true}, table, "ball");
  EXPECT_EQ(table.find("ball", "DominantAxisOnly"), "on");
  EXPECT_EQ(table.find("ball", "TransEnable"), "off");
  EXPECT_EQ(table.find("ball", "RotEnable"), "on");
}

ParsedCommandLine parse(std::vector<std::string> arguments) {
  // The vector is taken by value, so the insertion touches only this copy. parseCommandLine
  // expects the program name as its first element, as in argv.
  arguments.insert(arguments.begin(), "spcball");
  return parseCommandLine(arguments);
}

// The two rows fail for different reasons, a path that does not exist and a path that is a
// directory, and the system's own reason must follow the path in the message.
TEST(ConfigFileTest, UnreadableFileIsNamed) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/nonexistent/spcball.toml", "/nonexistent/spcball.toml: No such file or directory"},
      {"/tmp", "/tmp: Is a directory"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    const ParsedCommandLine parsed = parse({"monitor", "--config", path});
    EXPECT_EQ(parsed.exitCode, kExitUsage);
    EXPECT_THAT(parsed.message, HasSubstr(message));
  }
}

TEST(CommandLineTest, MonitorDefaultsTurnTranslationsAndRotationsOn) {
  const ParsedCommandLine parsed = parse({"monitor"});
  // std::get_if gives a null pointer when the variant holds another alternative. The ASSERT that
  // follows stops the test before the pointer is used and prints the parser's message, which tells
  // why no command came out.
  const auto* monitor = std::get_if<MonitorCommand>(&parsed.command);
  ASSERT_NE(monitor, nullptr) << parsed.message;
  // Device and count are unset here, not zero or empty, so the command can tell "not given" from a
  // value the user chose.
  EXPECT_FALSE(monitor->device);
  EXPECT_EQ(monitor->rate, 9600);
  EXPECT_EQ(monitor->format, OutputFormat::kAutomatic);
  EXPECT_FALSE(monitor->count);
  // Without options or a file, the driver settings are the defaults: dominant axis off,
  // translations and rotations on.
  EXPECT_EQ(monitor->driver, (DriverSettings{false, true, true}));
}

// Precedence does not depend on the order of the arguments. TransEnable=on stands before --config
// and still beats the file's false, RotEnable=no stands after it, and DominantAxisOnly, which no
// option mentions, keeps the file's true. That gives true, true, false.
TEST(CommandLineTest, MonitorTakesEveryOptionAndLetsOptionsOverrideTheConfig) {
  // The object has to outlive the parse call, because the file is read while the command line is
  // parsed.
  TemporaryFile config("DominantAxisOnly = true\nTransEnable = false\n");
  const ParsedCommandLine parsed =
      parse({"monitor", "--device", "/dev/ttyUSB0", "--rate", "19200", "--format", "json",
             "--count", "12", "--debug", "--log", "/tmp/x.log", "--option", "TransEnable=on",
             "--config", config.path(), "--option", "RotEnable=no"});
  const auto* monitor = std::get_if<MonitorCommand>(&parsed.command);
  ASSERT_NE(monitor, nullptr) << parsed.message;
  EXPECT_EQ(monitor->device, "/dev/ttyUSB0");
  EXPECT_EQ(monitor->rate, 19200);
  EXPECT_EQ(monitor->format, OutputFormat::kJson);
  EXPECT_EQ(monitor->count, 12u);
  EXPECT_TRUE(monitor->debug);
  EXPECT_EQ(monitor->logPath, "/tmp/x.log");
  EXPECT_EQ(monitor->driver, (DriverSettings{true, true, false}));
}

// Three flags are worded as negatives and are easy to invert by mistake: --no-pacing clears paced,
// --once clears loop, and --no-reset-reply sets resetReplyMissing. The times are bare numbers and
// so count milliseconds.
TEST(CommandLineTest, SimulateMapsFaultOptions) {
  const ParsedCommandLine parsed =
      parse({"simulate", "--no-pacing", "--once", "--noise", "50", "--drop", "0.25", "--overlong",
             "6", "--no-reset-reply", "--reset-delay", "600", "--unplug-every", "9000",
             "--unplug-for", "1500", "--seed", "7"});
  const auto* simulate = std::get_if<SimulateCommand>(&parsed.command);
  ASSERT_NE(simulate, nullptr) << parsed.message;
  const sim::SimulatorOptions& options = simulate->simulator;
  EXPECT_FALSE(options.scriptPath);
  EXPECT_FALSE(options.paced);
  EXPECT_FALSE(options.loop);
  EXPECT_EQ(options.faults.noiseBytesPerSecond, 50);
  // An exact comparison works because 0.25 has an exact binary representation; a value such as 0.1
  // would make this check depend on how the text is converted.
  EXPECT_EQ(options.faults.dropProbability, 0.25);
  EXPECT_EQ(options.faults.overlongRunsPerMinute, 6);
  EXPECT_TRUE(options.faults.resetReplyMissing);
  EXPECT_EQ(options.faults.resetReplyDelay, std::chrono::milliseconds(600));
  EXPECT_EQ(options.faults.unplugEvery, std::chrono::milliseconds(9000));
  EXPECT_EQ(options.faults.unplugFor, std::chrono::milliseconds(1500));
  EXPECT_EQ(options.faults.seed, 7u);

  // A second parse without options shows that the flags above changed something, and that the time
  // to stay unplugged has a default of 2000 ms even when no unplugging was asked for.
  const ParsedCommandLine plain = parse({"simulate"});
  const auto* defaults = std::get_if<SimulateCommand>(&plain.command);
  ASSERT_NE(defaults, nullptr);
  EXPECT_TRUE(defaults->simulator.paced);
  EXPECT_TRUE(defaults->simulator.loop);
  EXPECT_EQ(defaults->simulator.faults.unplugFor, std::chrono::milliseconds(2000));
}

TEST(CommandLineTest, SimulateTakesTheDevicesOwnRate) {
  const ParsedCommandLine atRate = parse({"simulate", "--rate", "4800"});
  const auto* simulate = std::get_if<SimulateCommand>(&atRate.command);
  ASSERT_NE(simulate, nullptr);
  EXPECT_EQ(simulate->simulator.lineRate, 4800);
  const ParsedCommandLine plain = parse({"simulate"});
  const auto* following = std::get_if<SimulateCommand>(&plain.command);
  ASSERT_NE(following, nullptr);
  // Without --rate the simulated device's line rate stays unset, unlike the monitor's rate, which
  // falls back to 9600.
  EXPECT_FALSE(following->simulator.lineRate);
}

TEST(CommandLineTest, DetectTakesPortsRatesAndFormat) {
  const ParsedCommandLine parsed = parse({"detect", "/dev/ttyUSB0", "/dev/ttyS1", "--all",
                                          "--rates", "19200,4800,19200", "--format", "json"});
  const auto* detect = std::get_if<DetectCommand>(&parsed.command);
  ASSERT_NE(detect, nullptr) << parsed.message;
  EXPECT_EQ(detect->ports, (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyS1"}));
  EXPECT_TRUE(detect->all);
  // The list keeps the order given and drops repeats: 19200,4800,19200 becomes 19200 then 4800, so
  // no rate is tried twice.
  EXPECT_EQ(detect->rates, (std::vector<int>{19200, 4800}));
  EXPECT_EQ(detect->format, OutputFormat::kJson);
  // Calls parseCommandLine directly, since the helper has no way to pass default files. The test
  // creates neither path; detect still parses and carries the first of the list as its configFile.
  const ParsedCommandLine configured = parseCommandLine(
      {"spcball", "detect"}, {"/home/ada/.config/spcball/config.toml", "/etc/spcball/config.toml"});
  const auto* suggesting = std::get_if<DetectCommand>(&configured.command);
  ASSERT_NE(suggesting, nullptr);
  EXPECT_EQ(suggesting->configFile, "/home/ada/.config/spcball/config.toml");

  const ParsedCommandLine plain = parse({"detect"});
  const auto* defaults = std::get_if<DetectCommand>(&plain.command);
  ASSERT_NE(defaults, nullptr);
  EXPECT_TRUE(defaults->ports.empty());
  EXPECT_FALSE(defaults->all);
  // The default rates leave out 9600, although --rates accepts it. The default format is text,
  // whereas the monitor's is automatic.
  EXPECT_EQ(defaults->rates, (std::vector<int>{1200, 2400, 4800, 19200}));
  EXPECT_EQ(defaults->format, OutputFormat::kText);
  EXPECT_THAT(parse({"detect", "--help"}).message,
              HasSubstr("built-in ports (/dev/ttyS* that the kernel reports as\npresent) without "
                        "probing them: probing resets the device"));
}

TEST(CommandLineTest, HelpSaysWhichOptionsAreOnByDefault) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--help"}, {"monitor", "--help"}, {"simulate", "--help"}}) {
    const ParsedCommandLine parsed = parse(arguments);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parsed.command));
    EXPECT_EQ(parsed.exitCode, kExitSuccess);
    EXPECT_THAT(parsed.message, HasSubstr("Usage: spcball"));
  }
  const std::string help = parse({"monitor", "--help"}).message;
  EXPECT_THAT(help, HasSubstr("TransEnable and RotEnable are on unless you turn them off"));
  // Each option has a line that says what it does and the default it really has.
  const DriverSettings defaults;
  for (const auto& option : kDriverOptions) {
    SCOPED_TRACE(option.key);
    // The search includes the line break, the two-space indent and the space after the key, so it
    // finds the option's own line and not a mention of the key in running text.
    const std::size_t key = help.find("\n  " + std::string(option.key) + " ");
    ASSERT_NE(key, std::string::npos);
    // key is the index of the line break before the wanted line. With key at 100 and the next
    // break at 150, this takes 49 characters from index 101, which is the line without either
    // break.
    const std::string line = help.substr(key + 1, help.find('\n', key + 1) - key - 1);
    EXPECT_THAT(line, HasSubstr(std::string(option.meaning)));
    // The expected words are worked out from a default DriverSettings, so changing a default
    // without the help text following it fails here.
    EXPECT_THAT(line,
                ::testing::EndsWith(defaults.*(option.value) ? "(default on)" : "(default off)"));
  }
}

// The last row puts --version behind another option with a value: it still wins over running the
// command and is no usage error.
TEST(CommandLineTest, VersionFromTheCommandAndEverySubcommand) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--version"},
           {"monitor", "--version"},
           {"serve", "--version"},
           {"simulate", "--version"},
           {"monitor", "--device", "/dev/ttyUSB0", "--version"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const ParsedCommandLine parsed = parse(arguments);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parsed.command));
    EXPECT_EQ(parsed.exitCode, kExitSuccess);
    // Adjacent string literals are joined by the compiler, so SPCBALL_VERSION has to be defined as
    // a quoted string.
    EXPECT_EQ(parsed.message, "spcball " SPCBALL_VERSION "\n");
  }
}

TEST(CommandLineTest, UsageErrorsExitWithTwoAndNameTheFault) {
  // Both files hold content that is readable but wrong, which separates a fault inside a file from
  // a file that cannot be opened; the /nonexistent rows cover the latter.
  TemporaryFile badConfig("Speed = 3\n");
  TemporaryFile badScript("motion 1 2 3\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{}, "a command is required: detect, monitor, serve, simulate"},
      {{"daemon"},
       "unknown command \"daemon\" (known: detect, monitor, serve, simulate, tune, desktop)"},
      {{"monitor", "--option", "Foo=on"}, "unknown option \"Foo\""},
      {{"monitor", "--option", "RotEnable=maybe"}, "not \"maybe\""},
      {{"monitor", "--config", "/nonexistent/a.toml"}, "/nonexistent/a.toml"},
      {{"monitor", "--config", badConfig.path()}, badConfig.path() + ":1: unknown key"},
      {{"simulate", "--script", "/nonexistent/s.txt"}, "/nonexistent/s.txt"},
      {{"simulate", "--script", badScript.path()}, "line 1"},
      {{"detect", "--rates", "4800,300"},
       "spcball detect: --rates: \"300\" in \"4800,300\" is not a line rate the driver can set; "
       "give some of 1200, 2400, 4800, 9600 and 19200, separated by commas, e.g. 4800,19200"},
      {{"detect", "--rates", "4800,"}, "an empty rate in \"4800,\" is not a line rate"},
      {{"detect", "--rates", ""},
       "spcball detect: --rates: the list is empty; give some of 1200, 2400, 4800, 9600 and "
       "19200"},
      {{"detect", "--format", "xml"},
       "spcball detect: --format: \"xml\" is not an output format; give text or json"},
  };
  // The empty row leaves only the program name, so it tests a missing command. In the --rates rows
  // the message quotes the faulty item and the whole list, as in "300" in "4800,300".
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const ParsedCommandLine parsed = parse(arguments);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parsed.command));
    EXPECT_EQ(parsed.exitCode, kExitUsage);
    EXPECT_THAT(parsed.message, HasSubstr(message));
    EXPECT_EQ(parsed.message.back(), '\n');
  }
}

// Every value that does not read gets one line: the option, the value and what is accepted.
TEST(CommandLineTest, EachBadValueGetsOneLineThatSaysWhatIsAccepted) {
  // The wording shared by the three time options. Each row adds its own range: 0 to 1h for the
  // reset delay, 0 to 24h between unplugs and 1ms to 24h for staying unplugged.
  const std::string time =
      "give a time such as 500ms, 5s or 2min (a bare number counts "
      "milliseconds), from ";
  // Several rows sit just past a limit: 18446744073709551616 is 2 to the power 64, 4294967296 is
  // one more than the largest seed, and 129 is one more than the connections allowed. "nan" needs
  // its own row because it compares false with both ends of a range. A word that starts with two
  // dashes is not taken as a value, so "--device --count 3" reports a missing PATH, while "-3" and
  // "-5s" are taken and then refused as values.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"monitor", "--count", "0"},
       "spcball monitor: --count: \"0\" is not a count of events; give a whole number, 1 or more"},
      {{"monitor", "--count", "1.5"}, "--count: \"1.5\" is not a count of events"},
      {{"monitor", "--count", "-3"}, "--count: \"-3\" is not a count of events"},
      {{"monitor", "--count", "many"}, "--count: \"many\" is not a count of events"},
      {{"monitor", "--count", "18446744073709551616"}, "is not a count of events"},
      {{"monitor", "--rate", "9600bps"},
       "spcball monitor: --rate: \"9600bps\" is not a line rate in bits per second; give 1200, "
       "2400, 4800, 9600 or 19200"},
      // The simulated device's own rate, a list of its own.
      {{"simulate", "--rate", "300"},
       "spcball simulate: --rate: \"300\" is not a line rate in bits per second; give 1200, "
       "2400, 4800, 9600 or 19200"},
      {{"serve", "--clients-per-user", "0"},
       "spcball serve: --clients-per-user: \"0\" is not a number of connections; give a whole "
       "number from 1 to 128"},
      {{"serve", "--clients-per-user", "129"}, "\"129\" is not a number of connections"},
      {{"monitor", "--format", "xml"},
       "spcball monitor: --format: \"xml\" is not an output format; give text or json"},
      {{"monitor", "--format", "\x1b[2J"}, "\"\\x1b[2J\" is not an output format"},
      {{"simulate", "--drop", "2"},
       "spcball simulate: --drop: \"2\" is not a probability; give a number from 0 to 1"},
      {{"simulate", "--drop", "nan"}, "--drop: \"nan\" is not a probability"},
      {{"simulate", "--noise", "-1"},
       "--noise: \"-1\" is not a rate of line noise; give 0 or more bytes per second"},
      {{"simulate", "--overlong", "often"}, "--overlong: \"often\" is not a rate of overlong runs"},
      {{"simulate", "--seed", "x"},
       "--seed: \"x\" is not a seed; give a whole number from 0 to 4294967295"},
      {{"simulate", "--seed", "4294967296"}, "--seed: \"4294967296\" is not a seed"},
      {{"simulate", "--reset-delay", "5x"},
       "--reset-delay: \"5x\" is not a reset delay; " + time + "0 to 1h"},
      {{"simulate", "--reset-delay", "2h"}, "--reset-delay: \"2h\" is not a reset delay"},
      {{"simulate", "--reset-delay", "-5s"}, "--reset-delay: \"-5s\" is not a reset delay"},
      {{"simulate", "--reset-delay", "0.5ms"}, "--reset-delay: \"0.5ms\" is not a reset delay"},
      {{"simulate", "--unplug-every", "25h"},
       "is not a time between unplugs; " + time + "0 to 24h"},
      {{"simulate", "--unplug-for", "0"},
       "is not a time to stay unplugged; " + time + "1ms to 24h"},
      {{"monitor", "--count"},
       "spcball monitor: --count: no value given; give N (see spcball monitor --help)"},
      {{"monitor", "--device", "--count", "3"},
       "spcball monitor: --device: no value given; give PATH (see spcball monitor --help)"},
      {{"serve", "--log", "--debug"}, "spcball serve: --log: no value given; give FILE"},
      {{"monitor", "--count", "--format=json"}, "spcball monitor: --count: no value given"},
      {{"monitor", "--devce", "/dev/ttyS0"},
       "spcball monitor: unknown option \"--devce\"; did you mean --device?"},
      {{"serve", "--sockt=/tmp/s"},
       "spcball serve: unknown option \"--sockt\"; did you mean --socket?"},
      {{"monitor", "--cuont", "3"}, "did you mean --count?"},
      {{"simulate", "--unplug-evry", "5s"}, "did you mean --unplug-every?"},
      {{"monitor", "--bogus"},
       "spcball monitor: unknown option \"--bogus\"; see spcball monitor --help"},
      {{"monitor", "extra"},
       "spcball monitor: unexpected argument \"extra\"; see spcball monitor --help"},
      {{"monitr"}, "spcball: unknown command \"monitr\"; did you mean monitor?"},
      {{"--hepl"}, "spcball: unknown option \"--hepl\"; did you mean --help?"},
  };
  for (const auto& [arguments, line] : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const ParsedCommandLine parsed = parse(arguments);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parsed.command));
    EXPECT_EQ(parsed.exitCode, kExitUsage);
    EXPECT_THAT(parsed.message, HasSubstr(line));
    // Needed before the next check: for an empty message, find returns npos and size() - 1 wraps
    // round to the same number, so the comparison would pass.
    ASSERT_FALSE(parsed.message.empty());
    // The first line break being the last character means there is exactly one, at the end.
    EXPECT_EQ(parsed.message.find('\n'), parsed.message.size() - 1) << "one line";
  }
}

TEST(CommandLineTest, SimulatorTimesTakeUnitsAndBareNumbersCountMilliseconds) {
  const std::vector<std::pair<std::string, std::chrono::milliseconds>> cases{
      {"500", std::chrono::milliseconds(500)},
      {"500ms", std::chrono::milliseconds(500)},
      {"5s", std::chrono::seconds(5)},
      {"1.5s", std::chrono::milliseconds(1500)},
      {"0.25s", std::chrono::milliseconds(250)},
      {"2min", std::chrono::minutes(2)},
      {"1h", std::chrono::hours(1)},
      {"0", std::chrono::milliseconds(0)},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // One text feeds all three options. Staying unplugged for 0 is refused, since its range starts
    // at 1ms, so the "0" row passes "1" there and the check of unplugFor is skipped for it below.
    const ParsedCommandLine parsed = parse({"simulate", "--reset-delay", text, "--unplug-every",
                                            text, "--unplug-for", text == "0" ? "1" : text});
    const auto* simulate = std::get_if<SimulateCommand>(&parsed.command);
    ASSERT_NE(simulate, nullptr) << parsed.message;
    EXPECT_EQ(simulate->simulator.faults.resetReplyDelay, expected);
    EXPECT_EQ(simulate->simulator.faults.unplugEvery, expected);
    if (text != "0") {
      EXPECT_EQ(simulate->simulator.faults.unplugFor, expected);
    }
  }
  EXPECT_THAT(parse({"simulate", "--help"}).message,
              HasSubstr("A TIME is a number with a unit, such as 500ms, 5s"));
  EXPECT_THAT(parse({"simulate", "--help"}).message,
              HasSubstr("hold back\nan axis whose magnitude grows by more than 5000"));
}

// The same twelve buttons are counted from 1 in the monitor and from 0 in what applications
// receive. The help must state both, or a user who copies a number from one to the other is off by
// one.
TEST(CommandLineTest, HelpSaysHowButtonsAreNumbered) {
  EXPECT_THAT(parse({"monitor", "--help"}).message,
              HasSubstr("Buttons are numbered 1 to 12, as on the device, in the live view and the "
                        "text format;"));
  EXPECT_THAT(parse({"monitor", "--help"}).message, HasSubstr("bit 0 (value 1) is button 1"));
  EXPECT_THAT(parse({"serve", "--help"}).message,
              HasSubstr("Applications receive the buttons numbered 0 to 11"));
}

}  // namespace
}  // namespace spcball::tools
