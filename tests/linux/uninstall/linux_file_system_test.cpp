#include "platform/linux/linux_file_system.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tessary::platform::linux_os {
namespace {

namespace fs = std::filesystem;

class LinuxFileSystemTest : public ::testing::Test {
 protected:
  fs::path root = fs::temp_directory_path() / ("tessary-fs-test-" + std::to_string(getpid()));
  LinuxFileSystem files;
  void SetUp() override { fs::create_directories(root); }
  void TearDown() override { fs::remove_all(root); }
  std::string touch(const std::string& name) {
    std::ofstream(root / name) << "x";
    return (root / name).string();
  }
};

TEST_F(LinuxFileSystemTest, ExistsSeesFilesDirectoriesAndDanglingLinks) {
  const std::string file = touch("file");
  fs::create_directory(root / "directory");
  fs::create_symlink(root / "nowhere", root / "dangling");
  EXPECT_TRUE(files.exists(file).value());
  EXPECT_TRUE(files.exists((root / "directory").string()).value());
  EXPECT_TRUE(files.exists((root / "dangling").string()).value());
  EXPECT_FALSE(files.exists((root / "nowhere").string()).value());
  EXPECT_FALSE(files.exists(file + "/below-a-file").value()) << "ENOTDIR means absent";
}

// Any other lstat failure leaves the path's state unknown and is reported with its text.
TEST_F(LinuxFileSystemTest, ExistsReportsEveryOtherLookupFailure) {
  fs::create_symlink(root / "loop", root / "loop");
  const Result<bool> loop = files.exists((root / "loop" / "file").string());
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().description, "Too many levels of symbolic links");
  const Result<bool> long_name = files.exists((root / std::string(300, 'n')).string());
  ASSERT_FALSE(long_name.ok());
  EXPECT_EQ(long_name.error().description, "File name too long");
}

// EACCES needs a caller without root's override: a child that runs as nobody looks into a
// directory only root may enter.
TEST_F(LinuxFileSystemTest, ExistsReportsAPathItMayNotSearch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory that another user may not enter";
  fs::create_directory(root / "private");
  fs::permissions(root, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(root / "private", fs::perms::owner_all);
  const std::string inside = touch("private/file");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const Result<bool> found = files.exists(inside);
    _exit(found.ok() ? 1 : found.error().description == "Permission denied" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the lookup succeeded; 2: another error; 3: could not become nobody";
}

TEST_F(LinuxFileSystemTest, RemoveTakesFilesLinksAndWholeDirectories) {
  const std::string file = touch("file");
  fs::create_directories(root / "tree" / "inner");
  std::ofstream(root / "tree" / "inner" / "leaf") << "x";
  fs::create_symlink(file, root / "link");

  EXPECT_TRUE(files.remove((root / "link").string()).ok());
  EXPECT_TRUE(fs::exists(file)) << "removing a link leaves its target";
  EXPECT_TRUE(files.remove(file).ok());
  EXPECT_TRUE(files.remove((root / "tree").string()).ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(root / "tree"));
}

TEST_F(LinuxFileSystemTest, AFailedRemovalIsDescribedBySystemErrorText) {
  const std::string file = touch("file");
  const auto failure = files.remove(file + "/child");
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.error().description, "Not a directory");
}

}  // namespace
}  // namespace tessary::platform::linux_os
