// The procfs layer on a fixture tree: malformed, missing and vanishing files drop the process
// or the one field they feed, and GPU time comes from DRM descriptors only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "counters/counters.h"
#include "platform/fake/fake_clock.h"
#include "platform/linux/procfs_name_reader.h"
#include "platform/linux/procfs_process_info.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using platform::linux_os::ProcfsOptions;

std::string stat(int pid, const std::string& comm, int utime, int stime, int start) {
  return std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " +
         std::to_string(stime) + " 0 0 20 0 1 0 " + std::to_string(start) + " 1000 200 18446744073709551615\n";
}

class ProcfsFixture : public testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("tessary-procfs-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "proc");
    fs::create_directories(root / "dri");
    fs::create_directories(root / "class-drm");
    for (const char* notPid : {"self", "sys", "1a", "0"}) fs::create_directories(root / "proc" / notPid);
    write("proc/meminfo", "MemTotal: 100 kB\nSwapTotal:       0 kB\n");
  }
  void TearDown() override { fs::remove_all(root); }

  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary) << text;
  }

  // A well-formed process: uid 0, 2 + 1 ticks of CPU, 3 private pages, 5 + 7 disk bytes.
  void process(int pid, const std::string& comm = "daemon") {
    const std::string dir = "proc/" + std::to_string(pid) + "/";
    write(dir + "stat", stat(pid, comm, 2, 1, 500 + pid));
    write(dir + "statm", "100 10 7 1 0 5 0\n");
    write(dir + "status", "Name:\t" + comm + "\nUid:\t0\t0\t0\t0\nRssAnon:\t 12 kB\nVmSwap:\t 8 kB\n");
    write(dir + "io", "rchar: 1\nwchar: 2\nread_bytes: 5\nwrite_bytes: 7\n");
    write(dir + "cmdline", std::string("/usr/sbin/") + comm + std::string(1, '\0') + "--flag");
  }

  std::unique_ptr<platform::ProcessInfo> layer(std::size_t kept = 0) {
    ProcfsOptions options;
    options.procRoot = (root / "proc").string();
    options.drmClassDirectory = (root / "class-drm").string();
    options.keptProcesses = kept;
    return platform::linux_os::makeProcfsProcessInfo(options);
  }

  protocol::CounterSnapshot sample(platform::ProcessInfo& info, std::uint32_t userID = 0) {
    counters::Counters counters(info, uptime);
    return counters.takeSnapshot(userID);
  }

  static const protocol::ProcessCounters* find(const protocol::CounterSnapshot& snapshot, std::int32_t pid) {
    for (const protocol::ProcessCounters& p : snapshot.processes) {
      if (p.id == pid) return &p;
    }
    return nullptr;
  }

  fs::path root;
  platform::fake::FakeClock clock;
  platform::Uptime uptime{clock};
};

TEST_F(ProcfsFixture, WellFormedProcessGivesEveryField) {
  process(10);
  auto info = layer();
  const protocol::CounterSnapshot snapshot = sample(*info);
  ASSERT_EQ(snapshot.processes.size(), 1u);  // "self", "sys", "1a" and "0" are no processes
  const protocol::ProcessCounters& p = snapshot.processes[0];
  EXPECT_EQ(p.id, 10);
  EXPECT_EQ(p.start, 510u);
  EXPECT_EQ(p.name, "daemon");
  EXPECT_EQ(p.cpuNanoseconds, std::optional<std::uint64_t>(3));
  EXPECT_EQ(p.memory, std::optional<std::uint64_t>(3 * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE))));
  EXPECT_EQ(p.diskBytes, std::optional<std::uint64_t>(12));
  EXPECT_EQ(p.gpuNanoseconds, std::nullopt);  // no DRM device at all
}

TEST_F(ProcfsFixture, BadFilesDropTheProcessOrTheirField) {
  struct Case {
    const char* what;
    std::string file, text;  // replaces that file; empty text with remove
    bool remove, listed, diskPresent;
  };
  const Case cases[] = {
      {"stat garbage", "stat", "\x01\x02 garbage", false, false, true},
      {"stat cut short", "stat", "20 (daemon) S 1 1 1 0 -1 4194560 100", false, false, true},
      {"stat missing", "stat", "", true, false, true},
      {"statm garbage", "statm", "nonsense", false, false, true},
      {"status missing: not read without swap", "status", "", true, true, true},
      {"io refused", "io", "", true, true, false},
      {"io garbage", "io", "read_bytes: many\n", false, true, false},
      {"io cut short", "io", "rchar: 1\nwchar: 2\nread_bytes: 5\n", false, true, false},
      {"cmdline missing", "cmdline", "", true, true, true},
  };
  int pid = 20;
  for (const Case& c : cases) {
    process(pid);
    const fs::path file = root / "proc" / std::to_string(pid) / c.file;
    if (c.remove) {
      fs::remove(file);
    } else {
      write(fs::relative(file, root), c.text);
    }
    ++pid;
  }
  process(99);  // a good process after the bad ones is still read
  auto info = layer();
  const protocol::CounterSnapshot snapshot = sample(*info);
  pid = 20;
  for (const Case& c : cases) {
    const protocol::ProcessCounters* p = find(snapshot, pid++);
    EXPECT_EQ(p != nullptr, c.listed) << c.what;
    if (p == nullptr) continue;
    EXPECT_EQ(p->diskBytes.has_value(), c.diskPresent) << c.what;
    EXPECT_TRUE(p->cpuNanoseconds && p->memory) << c.what;
  }
  EXPECT_NE(find(snapshot, 99), nullptr);
}

TEST_F(ProcfsFixture, ProcessVanishingBetweenListingAndReadingFailsOnlyItself) {
  process(30);
  process(31);
  auto info = layer();
  std::int32_t pids[64 + 2] = {};
  ASSERT_EQ(info->listAllPids(nullptr, 0), 2);
  ASSERT_EQ(info->listAllPids(pids, sizeof pids), 2);
  fs::remove_all(root / "proc" / "30");
  platform::RusageInfo usage{};
  platform::ProcBsdInfo bsd{};
  EXPECT_NE(info->pidRusage(30, usage), 0);
  EXPECT_EQ(info->pidBsdInfo(30, bsd), 0);
  EXPECT_EQ(info->pidRusage(31, usage), 0);
  EXPECT_EQ(info->pidBsdInfo(31, bsd), static_cast<int>(sizeof bsd));
}

TEST_F(ProcfsFixture, FootprintIncludesSwapWhenTheMachineHasSwap) {
  process(40);
  write("proc/meminfo", "SwapTotal:    4096 kB\n");
  auto info = layer();
  const protocol::CounterSnapshot snapshot = sample(*info);
  ASSERT_EQ(snapshot.processes.size(), 1u);
  EXPECT_EQ(snapshot.processes[0].memory, std::optional<std::uint64_t>(20 * 1024));  // RssAnon + VmSwap
}

TEST_F(ProcfsFixture, BsdRecordCarriesCommAndTheDirectoryOwnerButNoCommandLine) {
  process(50, "long-helper-dae");
  write("proc/50/cmdline", std::string("/usr/lib/long-helper-daemon-with-a-very-long-name") + '\0');
  // The directory's owner is the effective uid, whatever the files say (they show root for a
  // process that is no longer dumpable).
  ASSERT_EQ(chown((root / "proc" / "50").c_str(), 1000, 1000), 0);
  auto info = layer();
  platform::ProcBsdInfo bsd{};
  ASSERT_EQ(info->pidBsdInfo(50, bsd), static_cast<int>(sizeof bsd));
  EXPECT_EQ(bsd.pbi_uid, 1000u);
  EXPECT_EQ(std::string(bsd.pbi_comm.data(), 15), "long-helper-dae");
  EXPECT_EQ(bsd.pbi_comm[15], '\0');
  // The long name lies behind the process's memory-map lock: the name reader's, not the sample's.
  EXPECT_EQ(std::string(bsd.pbi_name.data()), "");
  platform::RusageInfo usage{};
  ASSERT_EQ(info->pidRusage(50, usage), 0);
  EXPECT_EQ(usage.ownerUserID, 1000u);
}

// The name reader: the base name of the first argument where it extends the 15 bytes the
// kernel kept, cut to the 31 bytes of the registered-name field; only a few KiB of the command
// line are read, however large the process made it.
TEST_F(ProcfsFixture, NameReaderExtendsTheCommandNameFromTheFirstArgument) {
  struct Case {
    const char* what;
    std::string comm, cmdline, name;
  };
  const Case cases[] = {
      {"cut to the field", "long-helper-dae", std::string("/usr/lib/long-helper-daemon-with-a-very-long-name") + '\0',
       "long-helper-daemon-with-a-very-"},
      {"a 1 MiB tail", "long-helper-dae",
       std::string("/usr/bin/long-helper-daemon-name") + '\0' + std::string(1 << 20, 'x'), "long-helper-daemon-name"},
      {"a first argument of 8 KiB", "long-helper-dae", "/" + std::string(8192, 'd') + "/long-helper-daemon-name" + '\0',
       ""},
      {"an argument that does not extend it", "long-helper-dae", std::string("/usr/bin/python3") + '\0' + "x", ""},
      {"no command line (a kernel thread)", "ksoftirqd/12345", "", ""},
  };
  int pid = 55;
  for (const Case& c : cases) {
    process(pid, c.comm);
    write("proc/" + std::to_string(pid) + "/cmdline", c.cmdline);
    ++pid;
  }
  const std::shared_ptr<platform::ProcessNameReader> reader =
      platform::linux_os::makeProcfsNameReader((root / "proc").string());
  pid = 55;
  for (const Case& c : cases) {
    EXPECT_TRUE(reader->mayHaveLongerName(c.comm)) << c.what;
    const Result<std::string> name = reader->registeredName(pid, static_cast<std::uint64_t>(500 + pid));
    ASSERT_TRUE(name.ok()) << c.what;
    EXPECT_EQ(name.value(), c.name) << c.what;
    ++pid;
  }
  EXPECT_FALSE(reader->mayHaveLongerName("daemon"));
  EXPECT_FALSE(reader->mayHaveLongerName("kworker/R-kvfree_rcu"));
}

TEST_F(ProcfsFixture, NameReaderAnswersOnlyForTheInstanceAsked) {
  process(60, "long-helper-dae");
  fs::create_symlink("/usr/lib/long-helper-daemon", root / "proc" / "60" / "exe");
  process(61, "long-helper-dae");
  fs::create_symlink("/nowhere/long-helper-daemon-gone (deleted)", root / "proc" / "61" / "exe");
  const std::shared_ptr<platform::ProcessNameReader> reader =
      platform::linux_os::makeProcfsNameReader((root / "proc").string());
  EXPECT_FALSE(reader->registeredName(60, 999).ok()) << "another start time: the pid was taken over";
  EXPECT_FALSE(reader->executablePath(60, 999).ok());
  EXPECT_FALSE(reader->registeredName(70, 570).ok()) << "no such process";
  const Result<std::string> path = reader->executablePath(60, 560);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path.value(), "/usr/lib/long-helper-daemon");
  const Result<std::string> removed = reader->executablePath(61, 561);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed.value(), "/nowhere/long-helper-daemon-gone") << "the removal mark is not part of the name";
}

TEST_F(ProcfsFixture, KernelThreadNamesPastFifteenBytesComeThroughWhole) {
  struct Case {
    const char* what;
    std::string comm, name;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {"20 bytes", "kworker/R-kvfree_rcu", "kworker/R-kvfree_rcu"},
      {"40 bytes cut to 31", "kworker/u64:3-events_unbound_and_beyond", "kworker/u64:3-events_unbound_an"},
      {"a character across byte 31 is left out whole", std::string(29, 'k') + euro + "tail", std::string(29, 'k')},
      {"a character ending at byte 31 stays", std::string(28, 'k') + euro + "tail", std::string(28, 'k') + euro},
      {"15 bytes and no command line: the comm", "ksoftirqd/12345", ""},
  };
  int pid = 80;
  for (const Case& c : cases) {
    process(pid, c.comm);
    write("proc/" + std::to_string(pid) + "/cmdline", "");  // kernel threads have none
    ++pid;
  }
  auto info = layer();
  pid = 80;
  for (const Case& c : cases) {
    platform::ProcBsdInfo bsd{};
    ASSERT_EQ(info->pidBsdInfo(pid, bsd), static_cast<int>(sizeof bsd)) << c.what;
    EXPECT_EQ(std::string(bsd.pbi_name.data()), c.name) << c.what;
    EXPECT_LE(std::string(bsd.pbi_comm.data(), 16).find('\0'), 15u) << c.what;
    ++pid;
  }
  const protocol::CounterSnapshot snapshot = sample(*info);
  ASSERT_NE(find(snapshot, 80), nullptr);
  EXPECT_EQ(find(snapshot, 80)->name, "kworker/R-kvfree_rcu");
  EXPECT_EQ(find(snapshot, 84)->name, "ksoftirqd/12345");
}

// Every read about a pid after its usage record goes through that instance's directory: a
// pid given to a new process in between fails the reads instead of answering for it.
TEST_F(ProcfsFixture, ReadsAfterTheUsageRecordFailWhenThePidWasReused) {
  for (const std::size_t kept : {std::size_t{4}, std::size_t{1}}) {  // pid 90 kept, then read beyond the bound
    fs::remove_all(root / "proc");
    process(89);
    process(90, "first");
    auto info = layer(kept);
    std::int32_t pids[64 + 2] = {};
    ASSERT_EQ(info->listAllPids(nullptr, 0), 2);
    ASSERT_EQ(info->listAllPids(pids, sizeof pids), 2);
    platform::RusageInfo usage{};
    ASSERT_EQ(info->pidRusage(89, usage), 0);
    ASSERT_EQ(info->pidRusage(90, usage), 0);
    EXPECT_EQ(platform::linux_os::keptProcessCount(*info), kept == 1 ? 1u : 2u);
    fs::remove_all(root / "proc" / "90");
    process(90, "newcomer");  // the same pid, another process
    platform::ProcBsdInfo bsd{};
    EXPECT_EQ(info->pidBsdInfo(90, bsd), 0) << kept;
    char path[256] = {};
    EXPECT_EQ(info->pidPath(90, path, sizeof path), 0) << kept;
    EXPECT_EQ(info->pidBsdInfo(89, bsd), static_cast<int>(sizeof bsd));  // its neighbour is unharmed
  }
}

TEST_F(ProcfsFixture, DescriptorsStayWithinTheBoundAndGoWithTheirProcesses) {
  for (int pid = 60; pid < 66; ++pid) process(pid);
  auto info = layer(2);
  EXPECT_EQ(sample(*info).processes.size(), 6u);  // beyond the bound: read open-read-close
  EXPECT_EQ(platform::linux_os::keptProcessCount(*info), 2u);
  for (int pid = 60; pid < 66; ++pid) fs::remove_all(root / "proc" / std::to_string(pid));
  EXPECT_TRUE(sample(*info).processes.empty());
  EXPECT_EQ(platform::linux_os::keptProcessCount(*info), 0u);
}

TEST_F(ProcfsFixture, GpuTimeFromDrmDescriptorsCountsEachClientOnce) {
  // The GPU is known by its render node in sysfs; the device node lives wherever /dev is.
  fs::create_directories(root / "class-drm" / "renderD128");
  const fs::path card = root / "dri" / "card0";
  if (mknod(card.c_str(), S_IFCHR | 0600, makedev(226, 0)) != 0) GTEST_SKIP() << "cannot make a device node here";
  process(70);
  process(71);  // holds no DRM descriptor
  const fs::path fd = root / "proc" / "70" / "fd";
  fs::create_directories(fd);
  fs::create_directories(root / "proc" / "71" / "fd");
  write("plain-file", "x");
  fs::create_symlink(card, fd / "3");
  fs::create_symlink(card, fd / "5");  // a duplicate of the same client
  fs::create_symlink(card, fd / "6");  // another client
  fs::create_symlink(root / "plain-file", fd / "4");
  const std::string client17 =
      "drm-driver:\ti915\ndrm-client-id:\t17\ndrm-engine-render:\t1000 ns\ndrm-engine-video:\t24 ns\n";
  write("proc/70/fdinfo/3", client17);
  write("proc/70/fdinfo/5", client17);
  write("proc/70/fdinfo/6", "drm-client-id:\t18\ndrm-engine-render:\t6 ns\n");
  write("proc/70/fdinfo/4", "pos:\t0\nflags:\t0100000\n");
  auto info = layer();
  counters::Counters counters(*info, uptime);
  for (int round = 0; round < 2; ++round) {  // the second round uses the cached descriptor types
    const protocol::CounterSnapshot snapshot = counters.takeSnapshot(0);
    ASSERT_NE(find(snapshot, 70), nullptr);
    EXPECT_EQ(find(snapshot, 70)->gpuNanoseconds, std::optional<std::uint64_t>(1030));
    ASSERT_NE(find(snapshot, 71), nullptr);
    EXPECT_EQ(find(snapshot, 71)->gpuNanoseconds, std::nullopt);
    write("proc/70/fdinfo/6", "drm-client-id:\t18\ndrm-engine-render:\t6 ns\n");
  }
}

// A display-only device (a card and its connectors, no render node) has no engines: no GPU
// work at all, even for a process that holds its descriptor.
TEST_F(ProcfsFixture, NoGpuWorkWithoutARenderNode) {
  for (const char* entry : {"card0", "card0-HDMI-A-1", "version"}) fs::create_directories(root / "class-drm" / entry);
  const fs::path card = root / "dri" / "card0";
  if (mknod(card.c_str(), S_IFCHR | 0600, makedev(226, 0)) != 0) GTEST_SKIP() << "cannot make a device node here";
  process(72);
  fs::create_directories(root / "proc" / "72" / "fd");
  fs::create_symlink(card, root / "proc" / "72" / "fd" / "3");
  write("proc/72/fdinfo/3", "drm-client-id:\t1\ndrm-engine-render:\t1000 ns\n");
  auto info = layer();
  const protocol::CounterSnapshot snapshot = sample(*info);
  ASSERT_NE(find(snapshot, 72), nullptr);
  EXPECT_EQ(find(snapshot, 72)->gpuNanoseconds, std::nullopt);
}

// A process of several threads: its own bytes are its threads' (each thread's own `io`), a
// thread that ended keeps counting with its last bytes, and a thread whose file is refused
// refuses the process's disk figure as a refused `io` would, whether the threads' files are
// kept open between samples or opened at each.
TEST_F(ProcfsFixture, ThreadsBytesAddUpAndARefusedThreadRefusesTheFigure) {
  const auto threadedStat = [](int pid, int threads) {
    std::string text = stat(pid, "worker", 2, 1, 500 + pid);
    const std::string one = " 0 0 20 0 1 0 ";
    return text.replace(text.find(one), one.size(), " 0 0 20 0 " + std::to_string(threads) + " 0 ");
  };
  const auto io = [](int read, int written) {
    return "rchar: 0\nwchar: 0\nread_bytes: " + std::to_string(read) + "\nwrite_bytes: " + std::to_string(written) +
           "\n";
  };
  for (const std::size_t keptThreadFiles : {std::size_t{0}, std::size_t{8}}) {
    SCOPED_TRACE(keptThreadFiles);
    fs::remove_all(root / "proc" / "50");
    fs::remove_all(root / "proc" / "60");
    process(50, "worker");
    write("proc/50/stat", threadedStat(50, 2));
    write("proc/50/task/50/io", io(1, 2));
    write("proc/50/task/51/io", io(10, 20));
    process(60, "refused");
    write("proc/60/stat", threadedStat(60, 2));
    write("proc/60/task/60/io", io(1, 2));
    fs::create_directories(root / "proc/60/task/61/io");  // its read fails as a refusal would
    ProcfsOptions options;
    options.procRoot = (root / "proc").string();
    options.drmClassDirectory = (root / "class-drm").string();
    options.keptThreadFiles = keptThreadFiles;
    const std::unique_ptr<platform::ProcessInfo> info = platform::linux_os::makeProcfsProcessInfo(options);
    counters::Counters counters(*info, uptime);

    protocol::CounterSnapshot first = counters.takeSnapshot(0);
    ASSERT_NE(find(first, 50), nullptr);
    EXPECT_EQ(find(first, 50)->diskBytes, std::optional<std::uint64_t>(1 + 2 + 10 + 20));
    ASSERT_NE(find(first, 60), nullptr);
    EXPECT_EQ(find(first, 60)->diskBytes, std::nullopt);

    // Thread 51 did more, then ended; the leader did more too.
    write("proc/50/task/50/io", io(3, 4));
    fs::remove_all(root / "proc/50/task/51");
    write("proc/50/stat", threadedStat(50, 1));
    const protocol::CounterSnapshot second = counters.takeSnapshot(0);
    ASSERT_NE(find(second, 50), nullptr);
    EXPECT_EQ(find(second, 50)->diskBytes, std::optional<std::uint64_t>(3 + 4 + 10 + 20));
    EXPECT_EQ(find(second, 60)->diskBytes, std::nullopt);
  }
}

}  // namespace
}  // namespace tessary
