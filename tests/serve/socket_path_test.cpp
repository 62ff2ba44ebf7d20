/*
 * Checks how a server chooses, creates and gives up its Unix socket, and how clients find and
 * reach it. The first tests call the path and mode functions with fixed inputs. The
 * ListeningSocketTest cases work with real sockets in a temporary directory, where a RawClient
 * that connects proves that someone is listening. Together they fix the ownership rule: a server
 * removes the socket it made itself, but neither a file that took its place nor the path of a
 * socket passed to it.
 */
#include "bridges/spnav/socket_path.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/serve/harness.h"
#include "tests/serve/raw_client.h"

namespace spcball::spnav {
namespace {

using testing::RawClient;
using testing::TemporaryDirectory;

// The order is the path asked for, the one from the environment, then /run/spnav.sock if the flag
// is true or spnav.sock in the runtime directory if it is false. An empty string counts as not
// set, so "" falls through to the next source. A trailing slash on the runtime directory is not
// doubled.
TEST(SocketPath, ChoosesTheFirstSourceThatIsSet) {
  struct Case {
    SocketPathSources sources;
    std::string expected;
  };
  const Case cases[] = {
      {{"/tmp/asked.sock", "/tmp/env.sock", "/run/user/1000", false}, "/tmp/asked.sock"},
      {{std::nullopt, "/tmp/env.sock", "/run/user/1000", true}, "/tmp/env.sock"},
      {{"", "/tmp/env.sock", std::nullopt, false}, "/tmp/env.sock"},
      {{std::nullopt, std::nullopt, "/run/user/1000", true}, "/run/spnav.sock"},
      {{std::nullopt, "", "/run/user/1000", false}, "/run/user/1000/spnav.sock"},
      {{std::nullopt, std::nullopt, "/run/user/1000/", false}, "/run/user/1000/spnav.sock"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseSocketPath(c.sources), c.expected);
  }
}

// A relative runtime directory is as useless as a missing one. The message must name both ways
// out, the variable and the option.
TEST(SocketPath, SaysSoWhenNoPathCanBeFound) {
  const SocketPathSources cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"", "", "", false},
      {std::nullopt, std::nullopt, "run/user/1000", false},
  };
  for (const SocketPathSources& sources : cases) {
    try {
      chooseSocketPath(sources);
      // ADD_FAILURE records the failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << "a path was chosen";
    } catch (const ServeError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("XDG_RUNTIME_DIR"), std::string::npos) << message;
      EXPECT_NE(message.find("--socket"), std::string::npos) << message;
    }
  }
}

// A named path is tried alone, so a client never ends up at a different server than the one it was
// told to use. Without a name, the default comes first and the runtime directory's socket second,
// unless the flag is true or that directory is empty.
TEST(SocketPath, ClientsTryTheNamedPathAloneOrTheDefaultThenTheUsersOwn) {
  struct Case {
    SocketPathSources sources;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"/tmp/asked.sock", "/tmp/env.sock", "/run/user/1000", false}, {"/tmp/asked.sock"}},
      {{std::nullopt, "/tmp/env.sock", "/run/user/1000", false}, {"/tmp/env.sock"}},
      {{std::nullopt, "", "/run/user/1000", false},
       {"/run/spnav.sock", "/run/user/1000/spnav.sock"}},
      {{std::nullopt, std::nullopt, "/run/user/1000", true}, {"/run/spnav.sock"}},
      {{std::nullopt, std::nullopt, "", false}, {"/run/spnav.sock"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clientSocketCandidates(c.sources), c.expected);
  }
}

TEST(SocketPath, ConnectingSaysWhyTheServerCannotBeReached) {
  const TemporaryDirectory directory;
  // The 200 characters cannot fit in sun_path, which holds 108 bytes on Linux, so this case needs
  // a message of its own and not the system's error text.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {directory.path() + "/nobody.sock", std::strerror(ENOENT)},
      {"/tmp/" + std::string(200, 'x'), "the socket path is too long"},
  };
  for (const auto& c : cases) {
    try {
      ::close(connectToServer(c.path));
      ADD_FAILURE() << c.path << " connected";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

// On common Linux systems /var/run is a link to /run, so both spellings name the same socket.
TEST(SocketPath, KnowsWhereClientsLookWithoutBeingTold) {
  EXPECT_TRUE(clientsFindByDefault("/run/spnav.sock"));
  EXPECT_TRUE(clientsFindByDefault("/var/run/spnav.sock"));
  EXPECT_FALSE(clientsFindByDefault("/run/user/1000/spnav.sock"));
}

TEST(SocketPath, ReadsOctalModes) {
  EXPECT_EQ(parseSocketMode("600"), 0600u);
  EXPECT_EQ(parseSocketMode("0660"), 0660u);
  EXPECT_EQ(parseSocketMode("777"), 0777u);
  // The refused inputs cover an empty string, a digit that is not octal, a prefix, a space, a
  // sign, and values above 0777.
  for (const char* bad : {"", "8", "0x600", "1777", "60 0", "-600", "06600"}) {
    EXPECT_EQ(parseSocketMode(bad), std::nullopt) << bad;
  }
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and path() stays the same throughout it.
class ListeningSocketTest : public ::testing::Test {
 protected:
  std::string path() const { return directory_.path() + "/spnav.sock"; }

  // Returns the message of a failed construction, or "" if it succeeded, in which case the
  // callers' searches for a fragment fail. A socket that does get created is gone again before the
  // return.
  static std::string failureOf(const std::string& path) {
    try {
      ListeningSocket socket(path, kDefaultSocketMode);
    } catch (const ServeError& error) {
      return error.what();
    }
    return "";
  }

 private:
  TemporaryDirectory directory_;
};

// Uses lstat so that a link is reported as a link and not as its target. If the call fails, the
// zeroed status makes both S_ISSOCK and S_ISREG false.
mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

TEST_F(ListeningSocketTest, CreatesTheSocketWithItsModeAndRemovesItAtTheEnd) {
  // The second mode shows that the process's umask does not trim the result: with the usual umask
  // of 022, bind alone would leave 0644.
  for (const mode_t mode : {kDefaultSocketMode, static_cast<mode_t>(0666)}) {
    {
      ListeningSocket socket(path(), mode);
      EXPECT_TRUE(S_ISSOCK(modeOf(path())));
      EXPECT_EQ(modeOf(path()) & 0777, mode);
      RawClient client(path());  // it listens
    }
    EXPECT_NE(::access(path().c_str(), F_OK), 0);
  }
}

TEST_F(ListeningSocketTest, ReplacesAStaleSocket) {
  {
    // A socket bound and closed without being removed: what a crashed server leaves behind.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the field holds keeps the terminating zero from the zeroed
    // address.
    std::strncpy(address.sun_path, path().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
  }
  // Makes sure the leftover is really there, as the test would otherwise only create a socket at a
  // free path.
  ASSERT_TRUE(S_ISSOCK(modeOf(path())));
  ListeningSocket socket(path(), kDefaultSocketMode);
  RawClient client(path());
}

TEST_F(ListeningSocketTest, LeavesALiveSocketToItsServer) {
  ListeningSocket first(path(), kDefaultSocketMode);
  const std::string message = failureOf(path());
  EXPECT_NE(message.find("another server is running at " + path()), std::string::npos) << message;
  // The first server still has its socket and its clients.
  RawClient client(path());
}

TEST_F(ListeningSocketTest, NeverTouchesAFileThatIsNotASocket) {
  {
    // The inner scope closes the file, so its contents are on disk before the server tries the
    // path.
    std::ofstream file(path());
    file << "precious";
  }
  const std::string message = failureOf(path());
  EXPECT_NE(message.find("is not a socket"), std::string::npos) << message;
  // Reading the contents back catches a file that was truncated or recreated, which a check for
  // existence would miss.
  std::ifstream file(path());
  std::stringstream contents;
  contents << file.rdbuf();
  EXPECT_EQ(contents.str(), "precious");
}

TEST_F(ListeningSocketTest, LeavesInPlaceWhatReplacedItsSocket) {
  {
    ListeningSocket socket(path(), kDefaultSocketMode);
    // The server still holds its descriptor while the path now names a regular file. Its
    // destructor therefore has to check what is at the path before removing it.
    ASSERT_EQ(::unlink(path().c_str()), 0);
    std::ofstream file(path());
    file << "someone else's";
  }
  EXPECT_TRUE(S_ISREG(modeOf(path())));
}

TEST_F(ListeningSocketTest, ServesOnAPassedSocketAndLeavesItsPathToWhoeverMadeIt) {
  // Made as systemd makes a socket unit's socket.
  const int passed = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path().c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(passed, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(passed, 8), 0);
  {
    // Only the descriptor is handed over, so the path must come from the socket's own bound
    // address. From here the object owns the descriptor and closes it, while the file stays.
    ListeningSocket socket(ListeningSocket::Passed{passed});
    EXPECT_EQ(socket.path(), path());
    EXPECT_EQ(socket.descriptor(), passed);
    RawClient client(path());
  }
  EXPECT_TRUE(S_ISSOCK(modeOf(path())));
  // F_GETFD fails on a closed descriptor. The client above was opened while `passed` was still
  // open, so it cannot have taken over the same number.
  EXPECT_EQ(::fcntl(passed, F_GETFD), -1) << "the passed socket is still open";
}

// The second path has parent directories that do not exist, so the socket cannot be created there.
TEST_F(ListeningSocketTest, ExplainsPathsThatCannotWork) {
  EXPECT_NE(failureOf(path() + std::string(200, 'x')).find("too long"), std::string::npos);
  EXPECT_NE(failureOf(path() + ".d/missing/spnav.sock").find("cannot create the socket"),
            std::string::npos);
  EXPECT_NE(failureOf("").find("empty"), std::string::npos);
}

}  // namespace
}  // namespace spcball::spnav
