#include "platform/linux/linux_file_system.h"

#include <gtest/gtest.h>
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
  EXPECT_TRUE(files.exists(file));
  EXPECT_TRUE(files.exists((root / "directory").string()));
  EXPECT_TRUE(files.exists((root / "dangling").string()));
  EXPECT_FALSE(files.exists((root / "nowhere").string()));
  EXPECT_FALSE(files.exists(file + "/below-a-file"));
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
