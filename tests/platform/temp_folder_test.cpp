/*
 * Checks the process's private temporary folder. TempRoot makes a folder of mode 0700 owned by the
 * effective user, under TMPDIR when that is an absolute, existing folder and under /tmp otherwise.
 * It returns the path with a trailing slash and the same path on later calls, and makes a new
 * folder after RemoveTempRoot or once the old folder's mode changed. The folder is removed when
 * the process exits normally, but not when a forked child exits.
 */
#include "platform/temp_folder.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_files.h"

namespace tolvar {
namespace {

// Drops the trailing slash that TempRoot adds, so stat and exists look at the folder itself.
std::string WithoutSlash(const std::string& root) { return root.substr(0, root.size() - 1); }

void ExpectPrivateFolder(const std::string& root) {
  ASSERT_GT(root.size(), 1u);
  EXPECT_EQ(root.back(), '/');
  struct stat st {};
  // lstat does not follow a symbolic link, so a link put in place of the folder fails the
  // directory check.
  ASSERT_EQ(lstat(WithoutSlash(root).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The 07777 mask keeps the setuid, setgid and sticky bits as well, so any of them set fails the
  // 0700 check.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
}

class TempFolder : public ::testing::Test {
 protected:
  // TempRoot keeps its folder for the whole process, so each test starts and ends with none and
  // sees a fresh one made.
  void SetUp() override { RemoveTempRoot(); }
  void TearDown() override { RemoveTempRoot(); }
  test::ScopedEnvVar tmpdir_{"TMPDIR"};
};

TEST_F(TempFolder, IsPrivateStableAndUnderTmpdir) {
  test::ScratchFolder base;
  // The doubled trailing slash must not show up in the root: the check below expects exactly one
  // slash before tolvar-scanner-.
  setenv("TMPDIR", (base.path() + "//").c_str(), 1);
  const std::string root = TempRoot();
  ExpectPrivateFolder(root);
  EXPECT_EQ(root.rfind(base.path() + "/tolvar-scanner-", 0), 0u) << root;
  EXPECT_EQ(TempRoot(), root);  // once per process
}

TEST_F(TempFolder, FallsBackToTmpWhenTmpdirIsUnusable) {
  // A relative path, a folder that does not exist and an empty value each send the folder to /tmp.
  for (const char* bad : {"relative/dir", "/nonexistent/tolvar-no-such-dir", ""}) {
    setenv("TMPDIR", bad, 1);
    RemoveTempRoot();
    const std::string root = TempRoot();
    ExpectPrivateFolder(root);
    EXPECT_EQ(root.rfind("/tmp/tolvar-scanner-", 0), 0u) << bad;
  }
}

TEST_F(TempFolder, RemoveTakesTheContentsAndTheNextCallMakesANewOne) {
  const std::string first = TempRoot();
  // Content is put inside the folder so the test shows that removal also takes a non-empty folder.
  ASSERT_EQ(mkdir((first + "kVEX").c_str(), 0700), 0);
  ASSERT_TRUE(test::SaveFileBytes(first + "kVEX/kVex_kern.bin", {1, 2, 3}));
  RemoveTempRoot();
  EXPECT_FALSE(std::filesystem::exists(WithoutSlash(first)));
  const std::string second = TempRoot();
  ExpectPrivateFolder(second);
  EXPECT_NE(second, first);
}

// A folder whose mode was opened up (or which was swapped) is no longer
// trusted; a fresh one is made.
TEST_F(TempFolder, TamperedFolderIsReplaced) {
  const std::string first = TempRoot();
  ASSERT_EQ(chmod(WithoutSlash(first).c_str(), 0755), 0);
  const std::string second = TempRoot();
  EXPECT_NE(second, first);
  ExpectPrivateFolder(second);
  std::filesystem::remove_all(WithoutSlash(first));
}

// The folder is removed at exit, but a forked child leaving through exit()
// must not take its parent's folder along.
TEST_F(TempFolder, ForkedChildExitKeepsTheParentsFolder) {
  const std::string root = TempRoot();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through std::exit, which runs the exit handlers it inherited from the parent.
  if (child == 0) std::exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(std::filesystem::is_directory(WithoutSlash(root)));
}

TEST(TempFolderAtExit, NormalExitRemovesTheFolder) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    // The child removes the root it inherited, so the folder it then makes is its own, and the
    // parent checks that folder after the child exits.
    RemoveTempRoot();  // the child's own folder
    std::string root = TempRoot();
    // _exit skips the exit handlers, so a failed write cannot remove anything.
    if (write(fds[1], root.data(), root.size()) < 0) _exit(2);
    close(fds[1]);
    std::exit(0);
  }
  close(fds[1]);
  char buffer[512] = {};
  // One byte is kept free, so the zero-filled buffer always ends in a NUL.
  ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_GT(n, 1);
  std::string root(buffer, static_cast<size_t>(n));
  EXPECT_FALSE(std::filesystem::exists(WithoutSlash(root))) << root;
}

}  // namespace
}  // namespace tolvar
