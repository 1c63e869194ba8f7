// Whole and bounded reads, the descriptor budget and account names.
#include "system/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "system/account_names.h"
#include "system/descriptor_limit.h"

namespace tessary::system {
namespace {

class FileRead : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessary-read-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
    return (dir / name).string();
  }
  std::filesystem::path dir;
};

TEST_F(FileRead, WholeAndBoundedReadsOfEverySize) {
  struct Case {
    std::size_t size, maxBytes, expected;
  };
  const Case cases[] = {
      {0, wholeFileBytes, 0},
      {100, wholeFileBytes, 100},
      {4096, wholeFileBytes, 4096},  // exactly the first read: read again to find the end
      {4097, wholeFileBytes, 4097},
      {300'000, wholeFileBytes, 300'000},
      {wholeFileBytes + 10, wholeFileBytes, wholeFileBytes},  // a whole read stops at its ceiling
      {10'000, 4096, 4096},
      {10'000, 5000, 5000},
      {10'000, 0, 0},
      {100, 4096, 100},
  };
  for (const Case& c : cases) {
    std::string text(c.size, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    const std::string path = write("file", text);
    const Result<std::string, ReadError> read = readFile(path, c.maxBytes);
    ASSERT_TRUE(read.ok()) << c.size;
    EXPECT_EQ(read.value(), text.substr(0, c.expected)) << c.size << " at most " << c.maxBytes;
  }
}

TEST_F(FileRead, ByNameInADirectoryAndTheErrorsCallersTellApart) {
  write("status", "Name:\tx\n");
  const UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  EXPECT_EQ(readFileAt(directory.get(), "status").value(), "Name:\tx\n");
  EXPECT_EQ(readFileAt(directory.get(), "missing").error(), ReadError::gone);
  EXPECT_EQ(readFileAt(directory.get(), ".").error(), ReadError::unreadable);  // a directory: EISDIR
  EXPECT_EQ(readFile((dir / "missing/deeper").string()).error(), ReadError::gone);
  EXPECT_EQ(readErrorOf(ESRCH), ReadError::gone);
  EXPECT_EQ(readErrorOf(EACCES), ReadError::unreadable);
}

// A kept descriptor read again sees the file as it is now, from its start, into the same
// buffer: shorter and longer than before.
TEST_F(FileRead, KeptDescriptorReadsAgainFromTheStart) {
  const std::string path = write("stat", std::string(6000, 'x'));
  Result<UniqueFd, ReadError> fd = openFileAt(AT_FDCWD, path.c_str());
  ASSERT_TRUE(fd.ok());
  std::string buffer;
  ASSERT_TRUE(readInto(fd.value().get(), buffer).ok());
  EXPECT_EQ(buffer.size(), 6000u);
  write("stat", "short");
  ASSERT_TRUE(readInto(fd.value().get(), buffer).ok());
  EXPECT_EQ(buffer, "short");
  write("stat", std::string(20'000, 'y'));
  ASSERT_TRUE(readInto(fd.value().get(), buffer).ok());
  EXPECT_EQ(buffer, std::string(20'000, 'y'));
  EXPECT_EQ(readInto(-1, buffer).error(), ReadError::unreadable);
  EXPECT_TRUE(buffer.empty());
}

// The soft limit lowered for the test and put back after it.
TEST(DescriptorLimit, KeptEntriesAreWhatTheSoftLimitLeavesAfterTheReserve) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 2048) GTEST_SKIP() << "the hard descriptor limit is below 2,048";
  rlimit lowered = saved;
  lowered.rlim_cur = 1100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::size_t daemon = keptEntriesWithinLimit(1024, 4);
  const std::size_t sampler = keptEntriesWithinLimit(64, 2);
  const std::size_t none = keptEntriesWithinLimit(2000, 4);
  const DescriptorLimit raised = raiseDescriptorLimit();
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(daemon, 19u);
  EXPECT_EQ(sampler, 518u);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(raised.soft, raised.hard);
  EXPECT_EQ(raised.hard, static_cast<std::uint64_t>(saved.rlim_max));
}

TEST(AccountNames, NameOrDecimalUid) {
  AccountNames names;
  EXPECT_EQ(names.nameOf(0), "root");
  EXPECT_EQ(names.nameOf(3'999'999'999u), "3999999999");  // no such account
  EXPECT_EQ(&names.nameOf(0), &names.nameOf(0));          // looked up once
}

}  // namespace
}  // namespace tessary::system
