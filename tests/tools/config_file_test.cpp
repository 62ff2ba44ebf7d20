// Which configuration file the command reads, and the port settings it may hold: the default
// files in their order, --config in their place, and the command line over the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/temporary_path.h"
#include "tests/support/temporary_file.h"
#include "tests/support/terminal.h"
#include "tools/cli/command_line.h"
#include "tools/config/config_location.h"
#include "tools/config/config_values.h"
#include "tools/config/driver_settings.h"
#include "tools/config/port_settings.h"
#include "tools/config/serve_settings.h"

namespace spcball::tools {
namespace {

using spcball::testing::TemporaryFile;
using spcball::testing::Terminal;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A private folder whose files a test names as default configuration files.
class Folder {
 public:
  Folder() {
    // mkdtemp writes the final name over the end of the pattern, so it needs a string it may
    // modify; root_ is set only afterwards, from the completed name.
    std::string path = host::temporaryPattern("spcball-config");
    EXPECT_NE(mkdtemp(path.data()), nullptr);
    root_ = path;
  }
  // Runs on each way out of a test, including the early return of a failed ASSERT, and takes along
  // whatever the test put into the folder.
  ~Folder() { std::filesystem::remove_all(root_); }
  // Only builds a name and creates nothing, so tests use it for files that must be missing. An
  // empty name gives the folder itself with a slash at the end.
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  std::string write(const std::string& name, const std::string& contents) const {
    // Creates the parent folders first, because an output stream does not create them and would
    // fail silently on a name such as "etc/spcball/config.toml".
    std::filesystem::create_directories((root_ / name).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller can read the file. Writing to the same name again replaces the old contents, which
    // the table-driven tests below rely on.
    std::ofstream(root_ / name) << contents;
    return path(name);
  }

 private:
  std::filesystem::path root_;
};

TEST(DefaultConfigFilesTest, UserFileFromTheXdgDirectoryOrHomeThenTheSystemFile) {
  // A null pointer stands for a variable that is not set and an empty string for one that is set
  // to nothing; the rows expect the same result for both.
  struct Case {
    const char* xdgConfigHome;
    const char* home;
    std::vector<std::string> files;
  };
  // XDG_CONFIG_HOME replaces the folder under HOME and does not add to it, so there is at most one
  // user file, and the system file comes last. With neither variable usable, only the system file
  // is left.
  const std::vector<Case> cases{
      {"/x/config", "/home/u", {"/x/config/spcball/config.toml", "/etc/spcball/config.toml"}},
      {nullptr, "/home/u", {"/home/u/.config/spcball/config.toml", "/etc/spcball/config.toml"}},
      {"", "/home/u", {"/home/u/.config/spcball/config.toml", "/etc/spcball/config.toml"}},
      // A relative XDG_CONFIG_HOME is not to be used.
      {"config", "/home/u", {"/home/u/.config/spcball/config.toml", "/etc/spcball/config.toml"}},
      {nullptr, nullptr, {"/etc/spcball/config.toml"}},
      {nullptr, "", {"/etc/spcball/config.toml"}},
  };
  for (const Case& c : cases) {
    // Null has to be replaced before it is joined to the text, since making a std::string from a
    // null pointer is undefined.
    SCOPED_TRACE(std::string("XDG_CONFIG_HOME=") + (c.xdgConfigHome ? c.xdgConfigHome : "(unset)") +
                 " HOME=" + (c.home ? c.home : "(unset)"));
    EXPECT_EQ(defaultConfigFiles(c.xdgConfigHome, c.home), c.files);
  }
}

// Runs `check` as a user other than root, so that permissions hold; true when it returned true.
bool asUnprivilegedUser(const std::function<bool()>& check) {
  // Only root has to change its identity; for other users the check runs in this process.
  if (geteuid() != 0) {
    return check();
  }
  // A full change of user ids cannot be undone, so it happens in a child process and the test
  // itself keeps its rights for the cleanup.
  const pid_t child = fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // The group has to change first, because after giving up the root user id the process may no
    // longer change its group. _exit ends the child without running destructors or exit handlers;
    // otherwise the child could remove the folder the parent still uses. The result of the check
    // travels back as exit status 0 or 1.
    _exit(setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0 &&
                  check()
              ? 0
              : 1);
  }
  int status = 0;
  // A failed fork (-1), a failed wait and a child ended by a signal all count as false, so trouble
  // with the child cannot pass for success.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(DefaultConfigFilesTest, FileBehindAFolderThatMayNotBeSearchedIsPassedOver) {
  Folder folder;
  // A HOME that the user may not enter, as after `su` without a login.
  const std::string hidden = folder.write("home/.config/spcball/config.toml", "rate = 2400\n");
  const std::string system = folder.write("etc/spcball/config.toml", "");
  ASSERT_EQ(chmod(folder.path("home").c_str(), 0700), 0);
  // mkdtemp creates the folder with mode 0700. Unless it is opened here, the other user could not
  // reach the system file either, and the test could not tell the two files apart.
  ASSERT_EQ(chmod(folder.path("").c_str(), 0755), 0);
  EXPECT_TRUE(asUnprivilegedUser([&] { return firstExistingFile({hidden, system}) == system; }));
}

TEST(DefaultConfigFilesTest, FirstThatExistsEvenWhenItCannotBeRead) {
  Folder folder;
  const std::string missing = folder.path("missing.toml");
  // This path goes through a regular file as if it were a folder. The system reports that with a
  // different error from a missing file, yet it has to count as missing too.
  const std::string underAFile = folder.write("plain", "") + "/config.toml";
  const std::string directory = folder.path("directory.toml");
  std::filesystem::create_directory(directory);
  const std::string present = folder.write("present.toml", "");
  EXPECT_EQ(firstExistingFile({missing, underAFile, present}), present);
  // A directory in the place of the file is not passed over: reading it says what is wrong.
  EXPECT_EQ(firstExistingFile({missing, directory, present}), directory);
  // When no candidate exists the answer is an empty optional, and an empty list is treated the
  // same way, so callers have one case to handle.
  EXPECT_EQ(firstExistingFile({missing, underAFile}), std::nullopt);
  EXPECT_EQ(firstExistingFile({}), std::nullopt);
}

// Takes the default files as a required argument, so no test in this group depends on a
// configuration installed on the machine that runs it.
ParsedCommandLine parse(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& defaultFiles) {
  std::vector<std::string> line{"spcball"};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return parseCommandLine(line, defaultFiles);
}

TEST(ConfigFileChoiceTest, ReadsTheFirstDefaultFileThatExistsAndOnlyThatOne) {
  Folder folder;
  // Only the path is made here; the file itself is written further down, so the first parse has to
  // fall through to the system file.
  const std::string user = folder.path("user/spcball/config.toml");
  const std::string system = folder.write("etc/spcball/config.toml", "rate = 4800\n");
  ParsedCommandLine parsed = parse({"monitor"}, {user, system});
  auto* monitor = std::get_if<MonitorCommand>(&parsed.command);
  ASSERT_NE(monitor, nullptr) << parsed.message;
  EXPECT_EQ(monitor->configPath, system);
  EXPECT_EQ(monitor->rate, 4800);

  // Now the user's file exists but says nothing about the rate. The rate returns to 9600 instead
  // of the system file's 4800, which shows that the files are alternatives and are not merged.
  folder.write("user/spcball/config.toml", "DominantAxisOnly = true\n");
  parsed = parse({"monitor"}, {user, system});
  monitor = std::get_if<MonitorCommand>(&parsed.command);
  ASSERT_NE(monitor, nullptr) << parsed.message;
  EXPECT_EQ(monitor->configPath, user);
  EXPECT_EQ(monitor->rate, 9600) << "the system file is not read when the user has one";
  EXPECT_TRUE(monitor->driver.dominantAxisOnly);
}

// Running without a configuration file is normal. configPath stays empty and configLookedFor keeps
// the whole list in order, so the command can still tell where it looked.
TEST(ConfigFileChoiceTest, NoDefaultFileIsNoErrorAndIsRemembered) {
  Folder folder;
  const std::vector<std::string> files{folder.path("a.toml"), folder.path("b.toml")};
  const ParsedCommandLine parsed = parse({"serve"}, files);
  const auto* serve = std::get_if<ServeCommand>(&parsed.command);
  ASSERT_NE(serve, nullptr) << parsed.message;
  EXPECT_EQ(serve->configPath, std::nullopt);
  EXPECT_EQ(serve->configLookedFor, files);
  EXPECT_EQ(serve->device, std::nullopt);
}

TEST(ConfigFileChoiceTest, NamedFileReplacesTheDefaultsAndMustExist) {
  Folder folder;
  // The default file is made faulty on purpose: had it been read as well, its rate would have
  // stopped the command.
  const std::string broken = folder.write("default.toml", "rate = \"fast\"\n");
  const std::string named = folder.write("named.toml", "rate = 2400\n");
  ParsedCommandLine parsed = parse({"monitor", "--config", named}, {broken});
  const auto* monitor = std::get_if<MonitorCommand>(&parsed.command);
  ASSERT_NE(monitor, nullptr) << parsed.message;
  EXPECT_EQ(monitor->rate, 2400);
  EXPECT_EQ(monitor->configPath, named);

  // The roles are turned round: a valid default file is at hand, but a missing --config file is
  // still an error and is not replaced by it.
  parsed = parse({"monitor", "--config", folder.path("absent.toml")}, {named});
  EXPECT_EQ(parsed.exitCode, kExitUsage);
  EXPECT_THAT(parsed.message, HasSubstr("cannot read configuration file " +
                                        folder.path("absent.toml") + ": No such file"));
}

TEST(ConfigFileChoiceTest, FaultsInTheDefaultFileExitWithTwoAndNameIt) {
  Folder folder;
  const std::string directory = folder.path("directory.toml");
  std::filesystem::create_directory(directory);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"rate = \"fast\"\n",
       ":1: rate = \"fast\": expected a line rate of 1200, 2400, 4800, "
       "9600 or 19200 bits per second"},
      {"Speed = 3\n", ":1: unknown key \"Speed\" (known: device, rate, DominantAxisOnly"},
      {"[serve]\nsensitivity = 0\n", ":2: serve.sensitivity = 0"},
  };
  for (const auto& [contents, message] : cases) {
    SCOPED_TRACE(contents);
    const std::string file = folder.write("config.toml", contents);
    // Both readers refuse the same files, the server's table too: a file that one command takes
    // does not stop the other later.
    for (const char* command : {"monitor", "serve"}) {
      const ParsedCommandLine parsed = parse({command}, {file});
      EXPECT_EQ(parsed.exitCode, kExitUsage) << command;
      EXPECT_THAT(parsed.message, HasSubstr(file + message)) << command;
    }
  }
  // A directory at the place of a default file is chosen like a file and then fails on reading, so
  // the user hears of it instead of getting the defaults without a word.
  const ParsedCommandLine parsed = parse({"monitor"}, {directory});
  EXPECT_EQ(parsed.exitCode, kExitUsage);
  EXPECT_THAT(parsed.message, HasSubstr("cannot read configuration file " + directory));
}

TEST(ConfigFileChoiceTest, DefaultFileShapesWhatServeSends) {
  Folder folder;
  const std::string file = folder.write("config.toml", "[serve.y]\ninvert = true\n");
  const ParsedCommandLine parsed = parse({"serve"}, {file});
  const auto* serve = std::get_if<ServeCommand>(&parsed.command);
  ASSERT_NE(serve, nullptr) << parsed.message;
  // The inverted axes are indexed in the order x, y, z, so the [serve.y] table lands at index 1.
  EXPECT_TRUE(serve->serveSettings.shaping.invert[1]);
}

TEST(ConfigFileReadTest, OnlyARegularFileOrDevNullIsReadAndAnythingElseIsRefusedAtOnce) {
  Folder folder;
  Terminal terminal;
  const std::string fifo = folder.path("fifo");
  // Opening a named pipe for reading normally blocks until a writer appears, and none ever does
  // here. A reader that did not look at the file type first would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string linkToTerminal = folder.path("config.toml");
  // The link has the name of an ordinary configuration file but leads to the terminal; the type
  // that counts is that of the target.
  std::filesystem::create_symlink(terminal.path(), linkToTerminal);
  // One byte more than the 1024 KiB limit (1,048,577 bytes). The text is a single long comment and
  // would parse, so size is the only reason to refuse it.
  const std::string large = folder.write("large.toml", std::string(1024 * 1024 + 1, '#'));
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case refused[] = {
      {terminal.path(), "it is a device or a terminal; give a regular file"},
      {linkToTerminal, "it is a device or a terminal; give a regular file"},
      {"/dev/zero", "it is a device or a terminal; give a regular file"},
      {fifo, "it is a named pipe; give a regular file"},
      {folder.path(""), "Is a directory"},
      {large, "larger than 1024 KiB"},
  };
  for (const Case& c : refused) {
    std::string error;
    EXPECT_FALSE(readConfigFile(c.path, error)) << c.path;
    EXPECT_EQ(error, "cannot read configuration file " + c.path + ": " + c.reason);
  }
  std::string error;
  // /dev/null is a device too, but it is accepted and reads as an empty document, which lets a
  // user ask for no configuration at all.
  const auto empty = readConfigFile("/dev/null", error);
  ASSERT_TRUE(empty) << error;
  EXPECT_TRUE(empty->empty());
  const auto regular = readConfigFile(folder.write("good.toml", "RotEnable = false\n"), error);
  ASSERT_TRUE(regular) << error;
  EXPECT_EQ(regular->size(), 1u);
}

TEST(ConfigFileReadTest, AReadThatTakesTooLongIsGivenUpAndWhatItThrowsComesBack) {
  std::promise<void> release;
  // The shared future is copied into the reader, so the reader holds its own share of the state
  // and can go on waiting after readWithin has given up on it.
  const std::shared_future<void> released = release.get_future().share();
  std::string contents = "kept";
  std::string error;
  EXPECT_FALSE(readWithin(
      std::chrono::milliseconds(1),
      [released](std::string& readContents, std::string&) {
        // Blocks until the promise is fulfilled further down, so the 1 ms limit is bound to run
        // out first, however fast or slow the machine is.
        released.wait();
        readContents = "late";
        return true;
      },
      contents, error, "cannot read configuration file stalled.toml"));
  // Lets the abandoned reader finish. What it then writes goes to the string it was handed, and
  // contents must still read "kept".
  release.set_value();
  EXPECT_EQ(error,
            "cannot read configuration file stalled.toml: no answer within 1 ms (a file system "
            "that does not answer?)");
  EXPECT_EQ(contents, "kept");

  // An exception from the reader must reach the caller as the same type. The limit of 60 seconds
  // is only there to stay out of the way, and the lambda names its return type because a body that
  // only throws would be deduced as void.
  EXPECT_THROW(readWithin(
                   std::chrono::seconds(60),
                   [](std::string&, std::string&) -> bool { throw std::bad_alloc(); }, contents,
                   error, "unused"),
               std::bad_alloc);
  EXPECT_TRUE(readWithin(
      std::chrono::seconds(60),
      [](std::string& readContents, std::string&) {
        readContents = "read";
        return true;
      },
      contents, error, "unused"));
  EXPECT_EQ(contents, "read");
}

// The parser's own words ("could not determine value type") name neither the key nor a fix.
TEST(ConfigTextTest, AValueThatDoesNotParseIsToldWithItsKeyAndWhatItMustLookLike) {
  // The messages are compared from their first character, so the position and the full key are
  // fixed while the end of the wording may change.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"device = /dev/ttyUSB0\n",
       "my.toml:1: device = /dev/ttyUSB0: expected the serial port's path in double quotes, such "
       "as \"/dev/ttyUSB0\""},
      {"# the port\n\nrate = 9600 bps  # as set\n",
       "my.toml:3: rate = 9600 bps: expected a line rate of 1200, 2400, 4800, 9600 or 19200 bits "
       "per second"},
      {"DominantAxisOnly = maybe\n", "my.toml:1: DominantAxisOnly = maybe: expected true or false"},
      {"[serve]\nsensitivity = 1.5.3\n",
       "my.toml:2: serve.sensitivity = 1.5.3: expected a number from 1/1024"},
      {"[serve]\nx.invert = yes\n", "my.toml:2: serve.x.invert = yes: expected true or false"},
      {"[serve.profile.\"blender*\" . a]  # Blender\ndead_zone = 20\nmap = rz\n",
       "my.toml:3: serve.profile.\"blender*\".a.map = rz: expected an output axis in double "
       "quotes: \"x\", \"y\", \"z\", \"rx\", \"ry\", \"rz\" or \"none\""},
      {"[serve.profile.FreeCAD]\nfull_scale = raw\n",
       "my.toml:2: serve.profile.FreeCAD.full_scale = raw: expected a whole number from 1 to "
       "1000000"},
      {"[serve.profile.FreeCAD.buttons]\n2 = ctrl+z\n",
       "my.toml:2: serve.profile.FreeCAD.buttons.2 = ctrl+z: expected a key chord or an action in "
       "double quotes, such as \"ctrl+z\""},
      // Keys it does not know, and faults that are no value's, keep the parser's words.
      {"[serve]\nspeed = fast\n", "my.toml:2: Error while parsing boolean"},
      {"rate = 9600\nrate = 4800\n", "my.toml:2: Error while parsing key-value pair"},
      {"[serve\nsensitivity = x\n", "my.toml:1: Error while parsing table header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(parseConfigText(c.text, "my.toml", error));
    EXPECT_THAT(error, ::testing::StartsWith(c.message));
  }
}

TEST(PortSettingsTest, CommandLineWinsOverTheFile) {
  TemporaryFile file("device = \"/dev/ttyS1\"\nrate = 4800\n");
  struct Case {
    std::vector<std::string> options;
    std::optional<std::string> device;
    int rate;
    bool namedByTheFile;
  };
  // Device and rate are decided separately, so an option for one leaves the file's value for the
  // other. --simulator clears the device but keeps the file's rate of 4800.
  const std::vector<Case> cases{
      {{}, "/dev/ttyS1", 4800, true},
      {{"--device", "/dev/ttyUSB0"}, "/dev/ttyUSB0", 4800, false},
      {{"--rate", "19200"}, "/dev/ttyS1", 19200, true},
      // Given on the command line, the default rate still wins over the file's.
      {{"--rate", "9600", "--device", "/dev/ttyUSB0"}, "/dev/ttyUSB0", 9600, false},
      // The way back to the simulated device from a file that names a real one.
      {{"--simulator"}, std::nullopt, 4800, false},
  };
  for (const Case& c : cases) {
    for (const char* command : {"monitor", "serve"}) {
      SCOPED_TRACE(::testing::PrintToString(c.options) + " " + command);
      std::vector<std::string> arguments{command, "--config", file.path()};
      arguments.insert(arguments.end(), c.options.begin(), c.options.end());
      const ParsedCommandLine parsed = parse(arguments, {});
      // Both commands convert to DeviceOptions, so one set of checks serves them. A null result
      // stays null in the conversion, and the second lookup is then tried.
      const DeviceOptions* options = std::get_if<MonitorCommand>(&parsed.command);
      if (options == nullptr) {
        options = std::get_if<ServeCommand>(&parsed.command);
      }
      ASSERT_NE(options, nullptr) << parsed.message;
      EXPECT_EQ(options->device, c.device);
      EXPECT_EQ(options->rate, c.rate);
      EXPECT_EQ(options->deviceNamedAt,
                c.namedByTheFile ? std::optional(file.path() + ":1") : std::nullopt);
    }
  }
}

// The port settings of a configuration given as text, parsed once and read as the command reads
// its file.
bool readPortConfig(PortSettings& settings, std::string_view text, std::string_view sourceName,
                    std::string& error) {
  // As with the driver options, applying needs a parsed document, and the error is that of the
  // step that failed.
  const auto document = parseConfigText(text, sourceName, error);
  return document && applyPortConfig(settings, *document, sourceName, error);
}

TEST(PortSettingsTest, RefusesWhatIsNotAPortOrARateAndChangesNothing) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"device = \"\"\n", "my.toml:1: device = \"\": expected the serial port's path"},
      {"device = 3\n", "my.toml:1: device = 3: expected the serial port's path"},
      {"device = [\"/dev/ttyS0\"]\n", "my.toml:1: device = an array"},
      {"rate = 9600\ndevice = true\n", "my.toml:2: device = true"},
      {"rate = 300\n",
       "my.toml:1: rate = 300: expected a line rate of 1200, 2400, 4800, 9600 or "
       "19200 bits per second"},
      {"rate = \"9600\"\n", "my.toml:1: rate = \"9600\": expected a line rate"},
      {"rate = 9600.0\n", "my.toml:1: rate = a floating-point number"},
      {"rate = \n", "my.toml:1: "},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    PortSettings settings{"/dev/ttyS3", 1200, std::nullopt};
    std::string error;
    EXPECT_FALSE(readPortConfig(settings, text, "my.toml", error));
    EXPECT_THAT(error, HasSubstr(message));
    EXPECT_EQ(settings.device, "/dev/ttyS3");
    EXPECT_EQ(settings.rate, 1200);
  }
}

TEST(PortSettingsTest, ReadsEveryLineRateAndPassesOverOtherKeys) {
  for (const int rate : kLineRates) {
    SCOPED_TRACE(rate);
    PortSettings settings;
    std::string error;
    // A top-level device = 3 is refused in the test above, but here the key stands inside [serve]
    // and belongs to another reader. The port reader must pass over it, and over the driver option
    // too.
    ASSERT_TRUE(readPortConfig(settings,
                               "device = \"/dev/ttyUSB0\"\nrate = " + std::to_string(rate) +
                                   "\nDominantAxisOnly = true\n[serve]\ndevice = 3\n",
                               "my.toml", error))
        << error;
    EXPECT_EQ(settings.device, "/dev/ttyUSB0");
    EXPECT_EQ(settings.rate, rate);
  }
}

// "#[serve]" or "#rate = 9600", not a comment in words.
bool isCommentedOutKey(const std::string& line) {
  if (line.starts_with("#[")) {
    return true;
  }
  // Starts behind the hash and finds the first character that cannot be part of a key. For "#rate
  // = 9600" that is index 5, and " = " follows there, so it counts. For "# the port" it is index
  // 1, which means no key at all.
  const std::size_t keyEnd =
      line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_", 1);
  // The test for npos has to come before compare, which throws when its position lies beyond the
  // end of the line.
  return line.starts_with("#") && keyEnd > 1 && keyEnd != std::string::npos &&
         line.compare(keyEnd, 3, " = ") == 0;
}

// The example configuration, with every commented-out key line taken in, must be a valid file
// that sets each key to its default (and names a device and gives two example profiles).
TEST(ExampleConfigTest, EveryKeyOfTheExampleIsValidAndAtItsDefault) {
  std::ifstream example(std::string(SPCBALL_SOURCE_DIR) + "/dist/config.toml");
  ASSERT_TRUE(example) << "cannot read dist/config.toml";
  std::string text;
  int keys = 0;
  for (std::string line; std::getline(example, line);) {
    if (isCommentedOutKey(line)) {
      // Removes only the hash and keeps the line, so line numbers in an error still match those of
      // the example file.
      line.erase(0, 1);
      ++keys;
    }
    text += line + "\n";
  }
  // Guards against a test that passes by checking nothing: if the example's style changed and no
  // key were recognized, the remaining text would still be valid.
  ASSERT_GE(keys, 10) << text;
  std::string error;
  const auto document = parseConfigText(text, "dist/config.toml", error);
  ASSERT_TRUE(document) << error;
  DriverSettings driver;
  ASSERT_TRUE(applyDriverConfig(driver, *document, "dist/config.toml", error)) << error;
  EXPECT_EQ(driver, DriverSettings{});
  PortSettings port;
  ASSERT_TRUE(applyPortConfig(port, *document, "dist/config.toml", error)) << error;
  EXPECT_THAT(port.device, ::testing::Optional(::testing::StartsWith("/dev/serial/by-id/")));
  EXPECT_EQ(port.rate, 9600);
  ServeSettings serve;
  // Starts from a plain Shaping instead of the application defaults. The comparison below can then
  // succeed only if the example supplies each value in which the two differ.
  serve.shaping = spnav::Shaping{};
  serve.shaping.frame = applicationShaping().frame;  // no key changes it
  ASSERT_TRUE(readServeSettings(*document, "dist/config.toml", serve, error)) << error;
  EXPECT_EQ(serve.shaping, applicationShaping());
  // Profiles have no default: the example gives two.
  ASSERT_EQ(serve.profiles.size(), 2u);
  EXPECT_EQ(serve.profiles[0].name, "FreeCAD");
  EXPECT_EQ(serve.profiles[1].name, "blender*");
}

}  // namespace
}  // namespace spcball::tools
