// The procfs root and process directories: which entries are processes, what a read says
// when its process is gone, and that a directory opened once stays with its process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "proc_tree.h"

namespace tessary::system {
namespace {

TEST(ProcfsRoot, ListsOnlyNumberedEntriesAsProcesses) {
  ProcTree tree;
  for (const char* name : {"self", "sys", "1a", "0", "007", "12", "4194304", "-3", "99999999999"}) {
    std::filesystem::create_directories(tree.path(name));
  }
  tree.write("meminfo", "");
  ProcfsRoot root(tree.root());
  std::vector<std::int32_t> pids = {555};  // what was there before is replaced
  ASSERT_TRUE(root.listProcesses(pids).ok());
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::int32_t>{12, 4194304}));
  // Listed again from the start through the same descriptor.
  std::filesystem::create_directories(tree.path("13"));
  ASSERT_TRUE(root.listProcesses(pids).ok());
  EXPECT_EQ(pids.size(), 3u);

  ProcfsRoot missing(tree.path("nowhere").string());
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.listProcesses(pids).error(), ReadError::gone);
  EXPECT_EQ(missing.process(12).error(), ReadError::gone);
}

TEST(ProcessDirectory, ReadsSayWhetherTheFileIsGoneOrUnreadable) {
  ProcTree tree;
  tree.write(20, "stat", "20 (x) S 1 2 3 4 5 6 7 8 9 10 11 22 33 44 55 66 77 88 99\n");
  std::filesystem::create_directories(tree.path("20/io"));  // a directory where a file belongs
  const ProcessDirectory directory = tree.open(20);
  EXPECT_EQ(directory.statm().error(), ReadError::gone);
  EXPECT_EQ(directory.io().error(), ReadError::unreadable);
  EXPECT_EQ(ProcessDirectory().stat().error(), ReadError::gone);
  EXPECT_EQ(ProcessDirectory::open(21, tree.root()).error(), ReadError::gone);
  ProcfsRoot root(tree.root());
  EXPECT_EQ(root.process(21).error(), ReadError::gone);
  EXPECT_EQ(root.openProcessFile(21, "stat").error(), ReadError::gone);
  ASSERT_TRUE(root.openProcessFile(20, "stat").ok());
  ASSERT_TRUE(root.process(20).ok());
  EXPECT_EQ(root.process(20).value().stat().value().startTicks, 99u);
}

// Once the directory of an instance is gone, nothing opens through it, not even when a new
// directory of the same pid is made: the reads answer for the instance, never for a newcomer.
TEST(ProcessDirectory, StaysWithTheInstanceItOpened) {
  ProcTree tree;
  tree.write(30, "comm", "first\n");
  const ProcessDirectory first = tree.open(30);
  std::filesystem::remove_all(tree.path("30"));
  tree.write(30, "comm", "newcomer\n");
  EXPECT_EQ(first.comm().error(), ReadError::gone);
  EXPECT_EQ(tree.open(30).comm().value(), "newcomer");
}

TEST(ProcessDirectory, OwnerIsTheDirectorysOwnerAndDescriptorsAreNumbered) {
  ProcTree tree;
  tree.write(40, "status", "Uid:\t0\t0\t0\t0\n");  // a file shows root; the directory is what counts
  ASSERT_EQ(::chown(tree.path("40").c_str(), 1000, 1000), 0);
  EXPECT_EQ(tree.open(40).owner().value(), 1000u);
  EXPECT_EQ(processOwner(40, tree.root()).value(), 1000u);
  EXPECT_EQ(processOwner(41, tree.root()).error(), ReadError::gone);

  for (const char* name : {"0", "1", "2", "17", "x"}) tree.write(40, std::string("fd/") + name, "");
  Result<std::vector<std::int32_t>, ReadError> descriptors = tree.open(40).descriptors();
  ASSERT_TRUE(descriptors.ok());
  std::sort(descriptors.value().begin(), descriptors.value().end());
  EXPECT_EQ(descriptors.value(), (std::vector<std::int32_t>{0, 1, 2, 17}));
  tree.write(42, "stat", "");
  EXPECT_EQ(tree.open(42).descriptors().error(), ReadError::gone);
}

// The real procfs: a descriptor kept open on a process that has ended fails with ESRCH, which
// reads as gone, so that a kept entry is known to be stale and is opened afresh.
TEST(ProcessDirectory, KeptDescriptorOfAnEndedProcessReadsAsGone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ProcfsRoot root;
  Result<UniqueFd, ReadError> stat = root.openProcessFile(child, "stat");
  Result<ProcessDirectory, ReadError> directory = root.process(child);
  ASSERT_TRUE(stat.ok() && directory.ok());
  std::string buffer;
  ASSERT_TRUE(readStat(stat.value().get(), buffer).ok());
  EXPECT_EQ(directory.value().owner().value(), ::geteuid());
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(readStat(stat.value().get(), buffer).error(), ReadError::gone);
  EXPECT_EQ(directory.value().status().error(), ReadError::gone);
}

// This process's own files, read the way every caller reads them.
TEST(ProcessDirectory, ReadsThisProcess) {
  const Result<ProcessDirectory, ReadError> self = ProcessDirectory::open(::getpid());
  ASSERT_TRUE(self.ok());
  const Result<StatFields, ReadError> stat = self.value().stat();
  const Result<std::string, ReadError> comm = self.value().comm();
  ASSERT_TRUE(stat.ok() && comm.ok());
  EXPECT_EQ(stat.value().comm, comm.value());
  const Result<StatusFields, ReadError> status = self.value().status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().effectiveUid(), std::optional<std::uint32_t>(::geteuid()));
  EXPECT_EQ(status.value().parentPid, std::optional<std::int32_t>(::getppid()));
  EXPECT_FALSE(isKernelThread(status.value(), ::getpid()));
  EXPECT_TRUE(self.value().statm().ok());
  EXPECT_TRUE(self.value().cmdline().ok());
}

}  // namespace
}  // namespace tessary::system
