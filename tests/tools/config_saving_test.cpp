// Saving the configuration file: replaced whole, with its owner and mode, only once the check
// passes; a file or folder the user cannot write is told apart from other failures, and root
// saves through nothing that another user could point elsewhere, even while that user tries.
#include "tools/tune/config_saving.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temporary_folder.h"

namespace spcball::tools {
namespace {

using spcball::testing::TemporaryFolder;

// Serves as both user and group id. The refusal texts expected further down spell out "nobody (uid
// 65534)", so a change here has to be made there too.
constexpr uid_t kNobody = 65534;

// A file that cannot be opened yields an empty string, the same as an empty file, so the tests
// compare against text that is not empty.
std::string contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Passes any text and leaves the reason untouched, for tests where the check itself is not the
// subject.
bool accept(const std::string&, std::string&) {
  return true;
}

// Counts the direct entries of the folder, hidden ones and subfolders included, without
// descending. A result of 1 after a save therefore means that config.toml stands alone.
std::size_t filesIn(const std::string& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}

// The temporary files a save left anywhere under `folder`.
std::size_t leftBehind(const std::string& folder) {
  std::size_t count = 0;
  // The walk does not follow symbolic links, so a folder that is also reachable through a link is
  // counted once, under its real name.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied)) {
    // The bool adds 0 or 1. Only the last part of the path is searched, so a match in a parent
    // folder's name does not count its contents.
    count += entry.path().filename().string().find(".tune-") != std::string::npos;
  }
  return count;
}

// Changes the owner of a link itself. With chown the call would follow the link and hand root's
// own file or folder to nobody, and the cases below would no longer test what they describe.
void giveToNobody(const std::string& path) {
  ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
}

TEST(ConfigSaving, ReplacesTheFileWithItsModeAndTheCheckSeesTheNewText) {
  TemporaryFolder folder("spcball-save");
  const std::string path = folder.write("config.toml", "old\n");
  // Set by chmod so that the umask has no say. 0640 differs from the common defaults 0644 and
  // 0600, so a replacement file created with either of those would fail the comparison below.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  std::string checked;
  const SaveOutcome outcome =
      saveFileText(path, "new\n", [&](const std::string& written, std::string&) {
        checked = written;
        return true;
      });
  EXPECT_EQ(outcome.kind, SaveOutcome::Kind::kSaved) << outcome.message;
  EXPECT_EQ(checked, "new\n");
  EXPECT_EQ(contents(path), "new\n");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permissions along with the setuid, setgid and
  // sticky bits.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(filesIn(folder.path()), 1u);  // nothing left beside it
}

TEST(ConfigSaving, ARefusedCheckLeavesTheFileAsItWas) {
  TemporaryFolder folder("spcball-save");
  const std::string path = folder.write("config.toml", "old\n");
  // The reason the check writes into its second argument is expected back word for word as the
  // outcome's message.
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
  // Asked before the save, while home, .config and spcball do not exist yet: missing folders that
  // can be made are no problem to report.
  EXPECT_EQ(savingProblem(deep), std::nullopt);
  EXPECT_EQ(saveFileText(deep, "c = 3\n", accept).kind, SaveOutcome::Kind::kSaved);
  EXPECT_EQ(contents(deep), "c = 3\n");
  const std::string target = folder.write("real/config.toml", "old\n");
  std::filesystem::create_symlink(target, folder.path("link.toml"));
  EXPECT_EQ(saveFileText(folder.path("link.toml"), "b = 2\n", accept).kind,
            SaveOutcome::Kind::kSaved);
  // Reading through link.toml would show the new text even if the save had put a plain file in the
  // link's place, so the link is tested as a link and the text is read from its target.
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
  // Root does the writing here, so a new file would belong to root unless the save passes on the
  // owner and group of the file it replaces.
  EXPECT_EQ(saveFileText(path, "new\n", accept).kind, SaveOutcome::Kind::kSaved);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kNobody);
  EXPECT_EQ(status.st_gid, kNobody);

  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  // Lets nobody enter and read the folder but create nothing in it, so neither a temporary file
  // nor a new subfolder can be made there.
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  // The change of user cannot be undone, so it happens in a child and the parent stays root. The
  // child leaves through _exit, which skips the destructor of TemporaryFolder and the test
  // framework's own ending; its exit code tells which step failed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(10);
    }
    const SaveOutcome outcome = saveFileText(path, "mine\n", accept);
    if (outcome.kind != SaveOutcome::Kind::kReadOnly ||
        outcome.message != path + ": Permission denied") {
      ::_exit(11);
    }
    // The spcball folder does not exist, so the refusal comes from making it, not from opening a
    // file, and must still count as read-only.
    const std::string beneath = folder.path("spcball/config.toml");
    const auto readOnly = [](const std::optional<SaveOutcome>& problem) {
      return problem && problem->kind == SaveOutcome::Kind::kReadOnly;
    };
    ::_exit(readOnly(savingProblem(path)) && readOnly(savingProblem(beneath)) &&
                    saveFileText(beneath, "mine\n", accept).kind == SaveOutcome::Kind::kReadOnly
                ? 0
                : 12);
  }
  int result = 0;
  ASSERT_EQ(::waitpid(child, &result, 0), child);
  // The raw wait status is printed, with the exit code in its second byte: a child that ended with
  // 11 shows as 2816, which is 11 * 256.
  EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0) << result;
  EXPECT_EQ(contents(path), "new\n");
}

constexpr const char* kRefusedEnd =
    ": run as root, tune saves through no link or folder that another user controls; give the "
    "file itself with --config FILE";

// Root's own file at roots/config.toml, 0600; each case makes the path root saves into and says
// which name on it is refused (none: saved).
struct RootsPathCase {
  const char* what;
  // Runs after roots/config.toml exists, so links can point to it.
  std::function<void(const TemporaryFolder&)> make;
  const char* saved;
  // Relative to the temporary folder, like the path saved. When it is null, the reason is null too
  // and must not be turned into a string.
  const char* refused;
  const char* why;
};

TEST(ConfigSaving, RootFollowsNoLinkOrFolderAnotherUserControls) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to own files as another user";
  }
  // The link holds an absolute path, so it resolves the same from a subfolder such as nobodys/ as
  // from the top.
  const auto linkToRoots = [](const TemporaryFolder& folder, const std::string& name,
                              const std::string& target) {
    ASSERT_EQ(::symlink(folder.path(target).c_str(), folder.path(name).c_str()), 0);
  };
  const std::vector<RootsPathCase> cases{
      {"a link nobody owns, to root's file",
       [&](const TemporaryFolder& folder) {
         linkToRoots(folder, "link.toml", "roots/config.toml");
         giveToNobody(folder.path("link.toml"));
       },
       "link.toml", "link.toml", "a link that nobody (uid 65534) owns"},
      {"a link nobody owns, to root's folder",
       [&](const TemporaryFolder& folder) {
         // The link stands in the middle of the path, so the message has to name via and not the
         // file beneath it.
         linkToRoots(folder, "via", "roots");
         giveToNobody(folder.path("via"));
       },
       "via/config.toml", "via", "a link that nobody (uid 65534) owns"},
      {"root's link in a folder nobody owns",
       [&](const TemporaryFolder& folder) {
         ASSERT_EQ(::mkdir(folder.path("nobodys").c_str(), 0755), 0);
         linkToRoots(folder, "nobodys/link.toml", "roots/config.toml");
         // The link is still root's and the mode is 0755, but a folder's owner can replace what is
         // in it, so ownership alone is enough for a refusal.
         giveToNobody(folder.path("nobodys"));
       },
       "nobodys/link.toml", "nobodys", "a folder that nobody (uid 65534) owns"},
      {"root's folder that others may write",
       [&](const TemporaryFolder& folder) {
         ASSERT_EQ(::mkdir(folder.path("open").c_str(), 0755), 0);
         // mkdir's mode is cut by the umask (0777 under 022 gives 0755), so the write bit for
         // others needs a chmod.
         ASSERT_EQ(::chmod(folder.path("open").c_str(), 0777), 0);
         linkToRoots(folder, "open/link.toml", "roots/config.toml");
       },
       "open/link.toml", "open", "a folder that other users may write"},
      {"root's link in a sticky folder that others may write, as /tmp is",
       [&](const TemporaryFolder& folder) {
         ASSERT_EQ(::mkdir(folder.path("sticky").c_str(), 0755), 0);
         // In a sticky folder a user can rename or remove only their own entries, unless they own
         // the folder. Others can write here but cannot swap root's link, so the save goes
         // through.
         ASSERT_EQ(::chmod(folder.path("sticky").c_str(), 01777), 0);
         linkToRoots(folder, "sticky/link.toml", "roots/config.toml");
       },
       "sticky/link.toml", nullptr, nullptr},
  };
  for (const RootsPathCase& each : cases) {
    SCOPED_TRACE(each.what);
    TemporaryFolder folder("spcball-save");
    const std::string roots = folder.write("roots/config.toml", "root's\n");
    ASSERT_EQ(::chmod(roots.c_str(), 0600), 0);
    each.make(folder);
    const std::string path = folder.path(each.saved);
    const SaveOutcome outcome = saveFileText(path, "saved\n", accept);
    if (each.refused == nullptr) {
      EXPECT_EQ(outcome.kind, SaveOutcome::Kind::kSaved) << outcome.message;
      EXPECT_EQ(savingProblem(path), std::nullopt);
      EXPECT_EQ(contents(roots), "saved\n");
      continue;
    }
    // For the second case this gives the folder's path, then "/via is a link that nobody (uid
    // 65534) owns", then the common ending.
    const std::string message =
        folder.path(each.refused) + " is " + std::string(each.why) + kRefusedEnd;
    EXPECT_EQ(outcome.kind, SaveOutcome::Kind::kUnsafe);
    EXPECT_EQ(outcome.message, message);
    // Asking beforehand must give the same answer as the save itself, down to the wording.
    const auto problem = savingProblem(path);
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->message, message);
    EXPECT_EQ(contents(roots), "root's\n");
    EXPECT_EQ(leftBehind(folder.path()), 0u);
  }
}

// While root saves into a folder that nobody may change (sticky, as /tmp), nobody keeps swapping
// a folder of its own, holding a file of its own, for a link to a folder of root's, each swap
// one atomic rename. Before the save followed its path one name at a time, some saves gave
// root's file to nobody, and some left their temporary files in either folder.
TEST(ConfigSaving, AFolderSwappedForALinkWhileRootSavesNeverGivesNobodyRootsFile) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to own files as another user";
  }
  constexpr int kRounds = 3000;
  constexpr std::chrono::microseconds kBetweenSwaps{30};
  TemporaryFolder folder("spcball-save");
  const std::string shared = folder.path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string roots = folder.path("roots");
  const std::string rootsFile = folder.write("roots/config.toml", "root's\n");
  ASSERT_EQ(::chmod(rootsFile.c_str(), 0600), 0);
  const std::string spot = shared + "/spot";
  const std::string other = shared + "/other";
  ASSERT_EQ(::mkdir(spot.c_str(), 0755), 0);
  giveToNobody(spot);
  giveToNobody(folder.write("shared/spot/config.toml", "nobody's\n"));
  // From here on one name is nobody's folder and the other nobody's link to roots. Each exchange
  // trades them, so spot exists at every moment, as one or the other.
  ASSERT_EQ(::symlink(roots.c_str(), other.c_str()), 0);
  giveToNobody(other);

  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, spot.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
      std::this_thread::sleep_for(kBetweenSwaps);
    }
  });
  int nobodys = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The outcome is not looked at, since it may depend on which of the two the save met; what
    // counts is the state of root's file afterwards.
    saveFileText(spot + "/config.toml", "saved\n", accept);
    struct stat status {};
    ASSERT_EQ(::lstat(rootsFile.c_str(), &status), 0);
    if (status.st_uid != 0) {
      ++nobodys;
      // Given back to root so that one mishap is counted once and not again in each later round.
      ASSERT_EQ(::lchown(rootsFile.c_str(), 0, 0), 0);
    }
  }
  stop = true;
  // The swapping has to end before the final checks, so that the walk over the folders meets a
  // tree that stands still.
  swapper.join();
  EXPECT_EQ(nobodys, 0) << "of " << kRounds << " saves";
  EXPECT_EQ(contents(rootsFile), "root's\n");
  EXPECT_EQ(leftBehind(folder.path()), 0u);
}

}  // namespace
}  // namespace spcball::tools
