// Saving the configuration file: replaced whole, with its owner and mode, only once the check
// passes; a file or folder the user cannot write is told apart from other failures.
#include "tools/tune/config_saving.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temporary_folder.h"

namespace spcball::tools {
namespace {

using spcball::testing::TemporaryFolder;

constexpr uid_t kNobody = 65534;

std::string contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool accept(const std::string&, std::string&) {
  return true;
}

std::size_t filesIn(const std::string& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}

TEST(ConfigSaving, ReplacesTheFileWithItsModeAndTheCheckSeesTheNewText) {
  TemporaryFolder folder("spcball-save");
  const std::string path = folder.write("config.toml", "old\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  std::string checked;
  const SaveOutcome outcome =
      saveFileText(path, "new\n", [&](const std::string& written, std::string&) {
        checked = contents(written);
        return true;
      });
  EXPECT_EQ(outcome.kind, SaveOutcome::Kind::kSaved) << outcome.message;
  EXPECT_EQ(checked, "new\n");
  EXPECT_EQ(contents(path), "new\n");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(filesIn(folder.path()), 1u);  // nothing left beside it
}

TEST(ConfigSaving, ARefusedCheckLeavesTheFileAsItWas) {
  TemporaryFolder folder("spcball-save");
  const std::string path = folder.write("config.toml", "old\n");
  const SaveOutcome outcome = saveFileText(path, "new\n", [](const std::string&, std::string& why) {
    why = "does not read";
    return false;
  });
  EXPECT_EQ(outcome.kind, SaveOutcome::Kind::kFailed);
  EXPECT_EQ(outcome.message, "does not read");
  EXPECT_EQ(contents(path), "old\n");
  EXPECT_EQ(filesIn(folder.path()), 1u);
}

TEST(ConfigSaving, ANewFileIsMadeAndALinkKeptPointingAtItsFile) {
  TemporaryFolder folder("spcball-save");
  EXPECT_EQ(saveFileText(folder.path("new.toml"), "a = 1\n", accept).kind,
            SaveOutcome::Kind::kSaved);
  EXPECT_EQ(contents(folder.path("new.toml")), "a = 1\n");
  // A first configuration: its folders are made too.
  const std::string deep = folder.path("home/.config/spcball/config.toml");
  EXPECT_TRUE(maySave(deep));
  EXPECT_EQ(saveFileText(deep, "c = 3\n", accept).kind, SaveOutcome::Kind::kSaved);
  EXPECT_EQ(contents(deep), "c = 3\n");
  const std::string target = folder.write("real/config.toml", "old\n");
  std::filesystem::create_symlink(target, folder.path("link.toml"));
  EXPECT_EQ(saveFileText(folder.path("link.toml"), "b = 2\n", accept).kind,
            SaveOutcome::Kind::kSaved);
  EXPECT_TRUE(std::filesystem::is_symlink(folder.path("link.toml")));
  EXPECT_EQ(contents(target), "b = 2\n");
}

// Root writes anything; a child that becomes nobody meets what a user meets.
TEST(ConfigSaving, KeepsTheOwnerAndTellsAFileTheUserCannotWrite) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to own files as another user";
  }
  TemporaryFolder folder("spcball-save");
  const std::string path = folder.write("config.toml", "old\n");
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(saveFileText(path, "new\n", accept).kind, SaveOutcome::Kind::kSaved);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kNobody);
  EXPECT_EQ(status.st_gid, kNobody);

  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(10);
    }
    const SaveOutcome outcome = saveFileText(path, "mine\n", accept);
    if (outcome.kind != SaveOutcome::Kind::kReadOnly ||
        outcome.message != path + ": Permission denied") {
      ::_exit(11);
    }
    const std::string beneath = folder.path("spcball/config.toml");
    ::_exit(!maySave(path) && !maySave(beneath) &&
                    saveFileText(beneath, "mine\n", accept).kind == SaveOutcome::Kind::kReadOnly
                ? 0
                : 12);
  }
  int result = 0;
  ASSERT_EQ(::waitpid(child, &result, 0), child);
  EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0) << result;
  EXPECT_EQ(contents(path), "new\n");
}

}  // namespace
}  // namespace spcball::tools
