// The task-table process source on this machine's real processes: field by field against
// procfs on fixtures in the states where the two could part (threads that ended, setuid and
// seteuid-only, a leader that ended, kernel workers, a pid namespace), over every process
// that held still, own disk bytes with a parent that reaps a writing child, and the fallback
// to procfs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "counters/counters.h"
#include "daemon_counters.h"
#include "platform/linux/bpf_task_table.h"
#include "platform/linux/linux_clock.h"
#include "platform/linux/process_source.h"
#include "platform/linux/procfs_process_info.h"
#include "platform/linux/task_table_process_info.h"
#include "task_table_fixtures.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
namespace os = platform::linux_os;
using testing_fixtures::ForkedFixture;

class RecordingLog final : public platform::Log {
 public:
  void write(platform::LogLevel, std::string_view, std::string_view line) override {
    std::lock_guard guard(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The whole file, or what could be read of it (procfs refuses some files mid-read).
std::string readFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

// What procfs itself shows for a process, read straight from its files.
struct ProcfsView {
  std::string name;  // stat's comm field
  char state = '?';
  std::uint64_t cpuTicks = 0;
  std::uint64_t startTicks = 0;
  std::uint64_t privatePages = 0;  // statm resident - shared
  std::uint64_t readBytes = 0, writeBytes = 0;
  std::uint32_t owner = 0;
  friend bool operator==(const ProcfsView&, const ProcfsView&) = default;
};

std::optional<ProcfsView> procfsView(const std::string& directory) {
  ProcfsView view;
  const std::string stat = readFile(directory + "/stat");
  const std::size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  view.name = stat.substr(open + 1, close - open - 1);
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> field(1);
  std::string word;
  while (fields >> word) field.push_back(word);
  if (field.size() < 21) return std::nullopt;
  view.state = field[1][0];
  view.cpuTicks = std::stoull(field[12]) + std::stoull(field[13]);  // fields 14 and 15
  view.startTicks = std::stoull(field[20]);                         // field 22
  std::istringstream statm(readFile(directory + "/statm"));
  std::uint64_t size = 0, resident = 0, shared = 0;
  if (!(statm >> size >> resident >> shared)) return std::nullopt;
  view.privatePages = resident - shared;
  std::istringstream io(readFile(directory + "/io"));
  std::string key;
  std::uint64_t value = 0;
  bool sawRead = false, sawWrite = false;
  while (io >> key >> value) {
    if (key == "read_bytes:") view.readBytes = value, sawRead = true;
    if (key == "write_bytes:") view.writeBytes = value, sawWrite = true;
  }
  if (!sawRead || !sawWrite) return std::nullopt;
  struct stat owner {};
  if (::stat(directory.c_str(), &owner) != 0) return std::nullopt;
  view.owner = owner.st_uid;
  return view;
}

std::uint64_t pageBytes() { return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)); }
std::uint64_t nanosecondsPerTick() { return 1'000'000'000ULL / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK)); }

class TaskTableLive : public testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<os::TaskTableProgram>> loaded = os::TaskTableProgram::load();
    if (!loaded) GTEST_SKIP() << "the task-table program does not load here: " << loaded.error().description;
    taskTable = os::makeTaskTableProcessInfo(std::move(loaded).value(), os::ProcfsOptions{}, log);
  }

  // One sample of each source: the counting call reads a pass (the task table) or lists
  // /proc (procfs).
  static void sample(platform::ProcessInfo& info) {
    const int count = info.listAllPids(nullptr, 0);
    ASSERT_GT(count, 0);
    std::vector<std::int32_t> pids(static_cast<std::size_t>(count) + 64);
    ASSERT_GT(info.listAllPids(pids.data(), static_cast<int>(pids.size() * sizeof(std::int32_t))), 0);
  }
  const os::TaskProcess* passed(std::int32_t pid) const {
    const os::TaskTableSnapshot* pass = os::lastTaskTablePass(*taskTable);
    return pass != nullptr ? pass->find(pid) : nullptr;
  }
  static std::string field(const char* bytes, std::size_t width) { return std::string(bytes, strnlen(bytes, width)); }

  // Every field of `pid` through both sources, after one sample of each.
  void expectSourcesAgree(pid_t pid, const std::string& what) {
    SCOPED_TRACE(what + ", pid " + std::to_string(pid));
    sample(*procfs);
    sample(*taskTable);
    platform::RusageInfo fromProcfs{}, fromTable{};
    ASSERT_EQ(procfs->pidRusage(pid, fromProcfs), 0);
    ASSERT_EQ(taskTable->pidRusage(pid, fromTable), 0);
    EXPECT_EQ(fromTable.ri_proc_start_abstime, fromProcfs.ri_proc_start_abstime);
    EXPECT_EQ(fromTable.ownerUserID, fromProcfs.ownerUserID);
    EXPECT_EQ(fromTable.programMark, fromProcfs.programMark);
    EXPECT_EQ(fromTable.ri_phys_footprint, fromProcfs.ri_phys_footprint);
    const std::uint64_t tableCpu = fromTable.ri_user_time + fromTable.ri_system_time;
    const std::uint64_t procfsCpu = fromProcfs.ri_user_time + fromProcfs.ri_system_time;
    EXPECT_LE(tableCpu > procfsCpu ? tableCpu - procfsCpu : procfsCpu - tableCpu, 2u);
    // None of the fixtures reaped a child: own bytes are all the bytes /proc/<pid>/io shows.
    // The procfs source sees only threads that live at its samples: a lower bound.
    const std::optional<ProcfsView> raw = procfsView("/proc/" + std::to_string(pid));
    ASSERT_TRUE(raw);
    EXPECT_EQ(fromTable.ri_diskio_bytesread, raw->readBytes);
    EXPECT_EQ(fromTable.ri_diskio_byteswritten, raw->writeBytes);
    EXPECT_LE(fromProcfs.ri_diskio_bytesread, fromTable.ri_diskio_bytesread);
    EXPECT_LE(fromProcfs.ri_diskio_byteswritten, fromTable.ri_diskio_byteswritten);
    platform::ProcBsdInfo infoProcfs{}, infoTable{};
    ASSERT_EQ(procfs->pidBsdInfo(pid, infoProcfs), static_cast<int>(sizeof infoProcfs));
    ASSERT_EQ(taskTable->pidBsdInfo(pid, infoTable), static_cast<int>(sizeof infoTable));
    EXPECT_EQ(field(infoTable.pbi_comm.data(), 16), field(infoProcfs.pbi_comm.data(), 16));
    EXPECT_EQ(field(infoTable.pbi_name.data(), 32), field(infoProcfs.pbi_name.data(), 32));
    EXPECT_EQ(infoTable.pbi_uid, infoProcfs.pbi_uid);
  }

  RecordingLog log;
  std::unique_ptr<platform::ProcessInfo> procfs = os::makeProcfsProcessInfo();
  std::unique_ptr<platform::ProcessInfo> taskTable;
};

TEST_F(TaskTableLive, FixturesReadAsProcfsReadsThem) {
  const fs::path disk = fs::current_path();
  ForkedFixture endedThreads([&](const auto& ready) {
    // A thread that worked, wrote and ended: its CPU and bytes now sit in the group's account.
    pthread_t worker;
    pthread_create(
        &worker, nullptr,
        [](void* where) -> void* {
          testing_fixtures::burnCpu(80);
          testing_fixtures::writeBytes(*static_cast<fs::path*>(where), 2 << 20);
          return nullptr;
        },
        const_cast<fs::path*>(&disk));
    pthread_join(worker, nullptr);
    pthread_t sleeper;  // and one that lives on
    pthread_create(
        &sleeper, nullptr,
        [](void*) -> void* {
          for (;;) pause();
        },
        nullptr);
    ready();
  });
  ForkedFixture setuidFull([](const auto& ready) {
    if (setresuid(65534, 65534, 65534) == 0) ready();
  });
  ForkedFixture seteuidOnly([](const auto& ready) {
    // Only the effective id: the process is no longer dumpable, its files show root.
    if (seteuid(1001) == 0) ready();
  });
  ForkedFixture longName([](const auto& ready) {
    prctl(PR_SET_NAME, "a-name-of-15-by");
    ready();
  });
  for (const ForkedFixture* fixture : {&endedThreads, &setuidFull, &seteuidOnly, &longName})
    ASSERT_TRUE(fixture->ready());
  expectSourcesAgree(endedThreads.pid(), "threads that ended");
  expectSourcesAgree(setuidFull.pid(), "setuid");
  expectSourcesAgree(seteuidOnly.pid(), "seteuid only");
  expectSourcesAgree(longName.pid(), "a 15-byte comm");

  // The figures the fixtures were made for, so that the agreement above is about them.
  platform::RusageInfo usage{};
  ASSERT_EQ(taskTable->pidRusage(endedThreads.pid(), usage), 0);
  EXPECT_GE(usage.ri_diskio_byteswritten, 2u << 20);
  EXPECT_GE((usage.ri_user_time + usage.ri_system_time) * nanosecondsPerTick(), 70'000'000u);
  ASSERT_EQ(taskTable->pidRusage(setuidFull.pid(), usage), 0);
  EXPECT_EQ(usage.ownerUserID, 65534u);
  ASSERT_EQ(taskTable->pidRusage(seteuidOnly.pid(), usage), 0);
  EXPECT_EQ(usage.ownerUserID, 1001u);
}

// A process whose leader ended while a thread that holds 8 MiB lives on: procfs shows the
// leader a zombie without memory, the thread the process's.
void leaderEndsThreadKeepsMemory(const std::function<void()>& ready) {
  static std::function<void()> signal;
  signal = ready;
  pthread_t survivor;
  pthread_create(
      &survivor, nullptr,
      [](void*) -> void* {
        std::vector<char>* memory = new std::vector<char>(8 << 20, 'm');
        (void)memory;
        const std::string stat = "/proc/" + std::to_string(getpid()) + "/stat";
        for (int i = 0; i < 500; ++i) {
          const std::string text = readFile(stat);
          if (text.size() > text.rfind(')') + 2 && text[text.rfind(')') + 2] == 'Z') break;
          usleep(10'000);
        }
        signal();
        for (;;) pause();
      },
      nullptr);
  syscall(SYS_exit, 0);  // the leader alone
}

// A process with three threads besides its leader, each of which worked a little and sleeps.
void threadsThatWorkedAndSleep(const std::function<void()>& ready) {
  static pthread_barrier_t worked;
  pthread_barrier_init(&worked, nullptr, 4);
  for (int i = 0; i < 3; ++i) {
    pthread_t thread;
    pthread_create(
        &thread, nullptr,
        [](void*) -> void* {
          testing_fixtures::burnCpu(30);
          pthread_barrier_wait(&worked);
          for (;;) pause();
        },
        nullptr);
  }
  pthread_barrier_wait(&worked);
  ready();
}

TEST_F(TaskTableLive, ALeaderThatEndedKeepsItsProcessMemoryFromItsThreads) {
  ForkedFixture fixture(leaderEndsThreadKeepsMemory);
  ASSERT_TRUE(fixture.ready());
  sample(*taskTable);
  const os::TaskProcess* process = passed(fixture.pid());
  ASSERT_NE(process, nullptr);
  // procfs reads memory from the leader alone and shows none; the thread shows the process's.
  std::string thread;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(fixture.pid()) + "/task")) {
    if (entry.path().filename() != std::to_string(fixture.pid())) thread = entry.path();
  }
  ASSERT_FALSE(thread.empty());
  const std::optional<ProcfsView> survivor = procfsView(thread);
  const std::optional<ProcfsView> leader = procfsView("/proc/" + std::to_string(fixture.pid()));
  ASSERT_TRUE(survivor && leader);
  EXPECT_EQ(leader->state, 'Z');
  EXPECT_EQ(leader->privatePages, 0u);
  EXPECT_GE(survivor->privatePages * pageBytes(), 8u << 20);
  ASSERT_TRUE(process->hasMemory());
  EXPECT_EQ(static_cast<std::uint64_t>(process->figures.anon_pages), survivor->privatePages);
  // The rest agrees with procfs as for any process.
  platform::RusageInfo fromTable{}, fromProcfs{};
  sample(*procfs);
  ASSERT_EQ(taskTable->pidRusage(fixture.pid(), fromTable), 0);
  ASSERT_EQ(procfs->pidRusage(fixture.pid(), fromProcfs), 0);
  EXPECT_EQ(fromTable.ri_proc_start_abstime, fromProcfs.ri_proc_start_abstime);
  EXPECT_EQ(fromTable.ownerUserID, fromProcfs.ownerUserID);
  EXPECT_EQ(fromTable.ri_diskio_byteswritten, fromProcfs.ri_diskio_byteswritten);
}

// Every process whose procfs figures held still across the pass (most of a machine's): the
// pass must show exactly what procfs shows, CPU within two ticks. Kernel workers are among
// them, with the names the kernel composes for them.
TEST_F(TaskTableLive, EveryProcessThatHeldStillMatchesProcfs) {
  std::map<std::int32_t, ProcfsView> before;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (const std::optional<ProcfsView> view = procfsView(entry.path())) before.emplace(std::stoi(name), *view);
  }
  sample(*taskTable);
  std::size_t compared = 0, kernelWorkers = 0;
  std::vector<std::int32_t> renamed;
  for (const auto& [pid, view] : before) {
    const std::optional<ProcfsView> after = procfsView("/proc/" + std::to_string(pid));
    if (!after || !(*after == view) || pid == getpid()) continue;
    const os::TaskProcess* process = passed(pid);
    ASSERT_NE(process, nullptr) << pid;
    SCOPED_TRACE("pid " + std::to_string(pid) + " (" + view.name + ")");
    ++compared;
    if (process->kernelThread() && view.name.rfind("kworker/", 0) == 0) ++kernelWorkers;
    if (process->kernelThread() && os::lastTaskTablePass(*taskTable)->name(*process) != view.name) {
      renamed.push_back(pid);  // a worker takes the name of the work it runs: asked again below
    } else {
      EXPECT_EQ(os::lastTaskTablePass(*taskTable)->name(*process), view.name);
    }
    EXPECT_EQ(process->startBoottimeNanoseconds / nanosecondsPerTick(), view.startTicks);
    EXPECT_EQ(process->owner, view.owner);
    EXPECT_EQ(process->figures.read_bytes, view.readBytes);
    EXPECT_EQ(process->figures.write_bytes, view.writeBytes);
    if (view.state != 'Z') {  // a zombie leader has no memory left to show
      EXPECT_EQ(process->hasMemory() ? static_cast<std::uint64_t>(process->figures.anon_pages) : 0, view.privatePages);
    }
    const std::uint64_t ticks = process->figures.runtime_ns / nanosecondsPerTick();
    EXPECT_LE(ticks > view.cpuTicks ? ticks - view.cpuTicks : view.cpuTicks - ticks, 2u);
  }
  // A kernel thread whose name changed around the pass: a pass between two reads of procfs
  // that agree must show that name.
  for (const std::int32_t pid : renamed) {
    bool agreed = false;
    for (int attempt = 0; attempt < 20 && !agreed; ++attempt) {
      const std::optional<ProcfsView> first = procfsView("/proc/" + std::to_string(pid));
      sample(*taskTable);
      const std::optional<ProcfsView> second = procfsView("/proc/" + std::to_string(pid));
      const os::TaskProcess* process = passed(pid);
      if (!first || !second || process == nullptr) break;  // ended meanwhile
      if (first->name != second->name) continue;
      agreed = os::lastTaskTablePass(*taskTable)->name(*process) == first->name;
      if (!agreed) {
        ADD_FAILURE() << "pid " << pid << ": the pass names it " << os::lastTaskTablePass(*taskTable)->name(*process)
                      << ", procfs " << first->name;
        break;
      }
    }
  }
  EXPECT_GE(compared, 20u) << "too few processes held still to compare";
  if (kernelWorkers == 0) std::printf("no kernel worker held still to compare its name\n");
}

TEST_F(TaskTableLive, KeysProcessesByTheirIdsInTheReadersPidNamespace) {
  // A reader in a pid namespace of its own sees itself as 1 and its child by the id fork
  // gave it there; the kernel's global ids are others.
  const pid_t outer = fork();
  if (outer == 0) {
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(10);
    const pid_t init = fork();
    if (init == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(11);
      const pid_t sleeper = fork();
      if (sleeper == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) pause();
      }
      Result<std::unique_ptr<os::TaskTableProgram>> program = os::TaskTableProgram::load();
      if (!program) _exit(12);
      os::TaskTableSnapshot pass;
      if (!pass.read(*program.value())) _exit(13);
      std::vector<std::int32_t> listed;
      for (const os::TaskProcess& process : pass.processes()) listed.push_back(process.pid);
      // The child's id as fork gave it here: 2, unless something before it took 2 and ended
      // (a sanitizer's runtime does).
      const std::optional<ProcfsView> child = procfsView("/proc/" + std::to_string(sleeper));
      const os::TaskProcess* found = pass.find(sleeper);
      kill(sleeper, SIGKILL);
      waitpid(sleeper, nullptr, 0);
      if (listed != std::vector<std::int32_t>{1, sleeper}) _exit(14);
      if (!child || found == nullptr || found->startBoottimeNanoseconds / nanosecondsPerTick() != child->startTicks)
        _exit(15);
      _exit(0);
    }
    int status = 0;
    waitpid(init, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 20);
  }
  ASSERT_GT(outer, 0);
  int status = 0;
  waitpid(outer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // 10-11: the namespace could not be set up; 12-15: the pass inside it was wrong.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TaskTableLive, AProcessInAPidNamespaceReadsAsProcfsReadsIt) {
  ForkedFixture fixture([](const auto& ready) {
    if (unshare(CLONE_NEWPID) != 0) return;
    if (fork() == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // a namespace's init takes no other signal from outside
      for (;;) pause();                  // pid 1 of the new namespace
    }
    ready();
  });
  ASSERT_TRUE(fixture.ready());
  pid_t inner = 0;
  std::istringstream children(
      readFile("/proc/" + std::to_string(fixture.pid()) + "/task/" + std::to_string(fixture.pid()) + "/children"));
  ASSERT_TRUE(children >> inner);
  expectSourcesAgree(inner, "pid 1 of a pid namespace, seen from outside");
}

// A parent that reaps a child that wrote: the kernel adds the child's bytes to the parent's
// /proc/<pid>/io; the parent's own bytes stay its own. A thread of the parent that wrote and
// ended counts in full.
TEST_F(TaskTableLive, OwnDiskBytesLeaveOutReapedChildren) {
  constexpr std::size_t childBytes = 8 << 20, threadBytes = 2 << 20;
  const fs::path disk = fs::current_path();
  int zombie[2], reaped[2];
  ASSERT_EQ(pipe(zombie), 0);
  ASSERT_EQ(pipe(reaped), 0);
  const pid_t parent = fork();
  if (parent == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pthread_t worker;
    pthread_create(
        &worker, nullptr,
        [](void* where) -> void* {
          testing_fixtures::writeBytes(*static_cast<fs::path*>(where), threadBytes);
          return nullptr;
        },
        const_cast<fs::path*>(&disk));
    pthread_join(worker, nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(testing_fixtures::writeBytes(disk, childBytes) ? 0 : 1);
    // The child ended but is not reaped: tell the test, and wait for its go.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    char byte = 0;
    (void)write(zombie[1], &child, sizeof child);
    (void)read(reaped[0], &byte, 1);
    waitpid(child, nullptr, 0);
    (void)write(zombie[1], &byte, 1);
    for (;;) pause();
  }
  ASSERT_GT(parent, 0);
  pid_t child = 0;
  ASSERT_EQ(read(zombie[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));

  // Before the reap the child, a zombie, still shows what it wrote.
  sample(*taskTable);
  sample(*procfs);
  platform::RusageInfo procfsBefore{};
  ASSERT_EQ(procfs->pidRusage(parent, procfsBefore), 0);
  platform::RusageInfo usage{};
  ASSERT_EQ(taskTable->pidRusage(child, usage), 0);
  EXPECT_GE(usage.ri_diskio_byteswritten, childBytes);
  ASSERT_EQ(taskTable->pidRusage(parent, usage), 0);
  const std::uint64_t parentBefore = usage.ri_diskio_byteswritten;
  EXPECT_GE(parentBefore, threadBytes);
  EXPECT_LT(parentBefore, threadBytes + (1 << 20));

  char byte = 0;
  ASSERT_EQ(write(reaped[1], &byte, 1), 1);
  ASSERT_EQ(read(zombie[0], &byte, 1), 1);
  sample(*taskTable);
  ASSERT_EQ(taskTable->pidRusage(parent, usage), 0);
  EXPECT_EQ(usage.ri_diskio_byteswritten, parentBefore);
  const std::optional<ProcfsView> procfsParent = procfsView("/proc/" + std::to_string(parent));
  ASSERT_TRUE(procfsParent);
  EXPECT_GE(procfsParent->writeBytes, parentBefore + childBytes);  // procfs: the child's bytes too
  EXPECT_EQ(passed(parent)->figures.write_bytes, procfsParent->writeBytes);
  // The procfs source reads the parent's threads, not its account: the child's bytes stay out
  // there too (the thread that ended before its first sample is missing from it).
  sample(*procfs);
  platform::RusageInfo procfsAfter{};
  ASSERT_EQ(procfs->pidRusage(parent, procfsAfter), 0);
  EXPECT_EQ(procfsAfter.ri_diskio_byteswritten, procfsBefore.ri_diskio_byteswritten);
  EXPECT_LT(procfsAfter.ri_diskio_byteswritten, childBytes);
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  for (int fd : {zombie[0], zombie[1], reaped[0], reaped[1]}) close(fd);
}

TEST_F(TaskTableLive, ThroughTheCountersSampleThisProcessShowsItsWholeName) {
  platform::linux_os::LinuxClock clock;
  platform::Uptime uptime(clock);
  testing_fixtures::DaemonCounters daemon(*taskTable, uptime);
  const protocol::CounterSnapshot snapshot = daemon.sampleNaming(getpid());
  const protocol::ProcessCounters* me = nullptr;
  for (const protocol::ProcessCounters& process : snapshot.processes) {
    if (process.id == getpid()) me = &process;
  }
  ASSERT_NE(me, nullptr);
  // The binary's name is longer than the kernel's 15 bytes; the sample shows all of it.
  EXPECT_EQ(me->name, fs::read_symlink("/proc/self/exe").filename().string().substr(0, 31));
  EXPECT_TRUE(me->cpuNanoseconds && me->memory && me->diskBytes);
  EXPECT_TRUE(os::readsTaskTable(*taskTable));
  EXPECT_TRUE(log.lines().empty());
}

// What a pass hands the visitor, with what the calls from inside the visitor answered.
struct Visited {
  platform::RusageInfo usage;
  int bsdResult = 0;
  platform::ProcBsdInfo bsd{};
  std::string path;  // asked for the pids in `paths` only
};

std::map<std::int32_t, Visited> visitAll(platform::ProcessInfo& info, std::size_t& twice,
                                         const std::vector<std::int32_t>& paths = {}) {
  std::map<std::int32_t, Visited> visited;
  info.forEachProcess([&](std::int32_t pid, const platform::RusageInfo& usage) {
    const auto [at, fresh] = visited.try_emplace(pid);
    if (!fresh) ++twice;
    Visited& entry = at->second;
    entry.usage = usage;
    entry.bsdResult = info.pidBsdInfo(pid, entry.bsd);
    if (std::find(paths.begin(), paths.end(), pid) == paths.end()) return;
    std::vector<char> path(platform::maximumPathBytes, '\0');
    if (info.pidPath(pid, path.data(), static_cast<std::uint32_t>(path.size())) > 0) entry.path = path.data();
  });
  return visited;
}

// The pass handed over process by process gives each process exactly what the whole pass
// gives by pid: with threads folded in (held until the last came), with the memory of a
// leader that ended taken from its thread, and the calls from inside the visitor answer for
// the process being handed over.
// Every field a process shows through the platform calls, to compare two ways of reading it.
struct Shown {
  std::uint64_t start = 0, user = 0, system = 0, footprint = 0, read = 0, written = 0, mark = 0;
  std::uint32_t owner = 0, bsdUid = 0;
  int bsdResult = 0;
  std::string comm, name, path;
  friend bool operator==(const Shown&, const Shown&) = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& shown) {
  return out << "{start " << shown.start << ", cpu " << shown.user << "+" << shown.system << ", memory "
             << shown.footprint << ", disk " << shown.read << "/" << shown.written << ", mark " << shown.mark
             << ", owner " << shown.owner << ", bsd " << shown.bsdResult << " uid " << shown.bsdUid << " '"
             << shown.comm << "' '" << shown.name << "', path '" << shown.path << "'}";
}

Shown shown(const platform::RusageInfo& usage, int bsdResult, const platform::ProcBsdInfo& bsd, std::string path) {
  return {usage.ri_proc_start_abstime,
          usage.ri_user_time,
          usage.ri_system_time,
          usage.ri_phys_footprint,
          usage.ri_diskio_bytesread,
          usage.ri_diskio_byteswritten,
          usage.programMark,
          usage.ownerUserID,
          bsd.pbi_uid,
          bsdResult,
          std::string(bsd.pbi_comm.data(), strnlen(bsd.pbi_comm.data(), 16)),
          std::string(bsd.pbi_name.data(), strnlen(bsd.pbi_name.data(), 32)),
          std::move(path)};
}

// The pass handed over process by process gives each process exactly what the whole pass
// gives by pid: with threads folded in (held until the last came), with the memory of a
// leader that ended taken from its thread, and the calls from inside the visitor answer for
// the process being handed over.
TEST_F(TaskTableLive, ForEachProcessHandsOverWhatTheCallsByPidGive) {
  ForkedFixture threads(threadsThatWorkedAndSleep);
  ForkedFixture leaderless(leaderEndsThreadKeepsMemory);
  ForkedFixture single([](const auto& ready) { ready(); });
  for (const ForkedFixture* fixture : {&threads, &leaderless, &single}) ASSERT_TRUE(fixture->ready());
  const std::vector<std::int32_t> pids = {threads.pid(), leaderless.pid(), single.pid()};
  std::map<std::int32_t, Visited> visited;
  // The fixtures sleep, so both ways read the same figures; a fixture may still fault in a
  // page or finish a system call just after it said it was ready: asked again then.
  std::map<std::int32_t, std::pair<Shown, Shown>> differing;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::size_t twice = 0;
    visited = visitAll(*taskTable, twice, pids);
    EXPECT_EQ(twice, 0u);
    sample(*taskTable);
    differing.clear();
    for (const std::int32_t pid : pids) {
      const auto found = visited.find(pid);
      ASSERT_NE(found, visited.end()) << pid;
      const Visited& streamed = found->second;
      platform::RusageInfo usage{};
      ASSERT_EQ(taskTable->pidRusage(pid, usage), 0);
      platform::ProcBsdInfo bsd{};
      const int bsdResult = taskTable->pidBsdInfo(pid, bsd);
      std::vector<char> path(platform::maximumPathBytes, '\0');
      const int pathBytes = taskTable->pidPath(pid, path.data(), static_cast<std::uint32_t>(path.size()));
      Shown byPid = shown(usage, bsdResult, bsd, pathBytes > 0 ? std::string(path.data()) : std::string());
      Shown handed = shown(streamed.usage, streamed.bsdResult, streamed.bsd, streamed.path);
      if (!(handed == byPid)) differing.emplace(pid, std::pair(std::move(handed), std::move(byPid)));
    }
    if (differing.empty()) break;
  }
  for (const auto& [pid, both] : differing) {
    ADD_FAILURE() << "pid " << pid << ": handed over " << both.first << ", by pid " << both.second;
  }
  for (const std::int32_t pid : pids) {
    const Visited& streamed = visited.at(pid);
    EXPECT_EQ(streamed.bsdResult, static_cast<int>(sizeof(platform::ProcBsdInfo))) << pid;
    if (pid != leaderless.pid()) {  // a zombie leader's executable is gone from procfs
      EXPECT_EQ(streamed.path, fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string()) << pid;
    }
  }
  // What the fixtures are for: the threads' work (3 x 30 ms, less the two ticks the split
  // may cut) is in their process, the thread's memory in the process whose leader ended.
  const platform::RusageInfo& worked = visited.at(threads.pid()).usage;
  EXPECT_GE((worked.ri_user_time + worked.ri_system_time) * nanosecondsPerTick(), 70'000'000u);
  EXPECT_GE(visited.at(leaderless.pid()).usage.ri_phys_footprint, 8u << 20);
  EXPECT_TRUE(log.lines().empty());
}

// Passes on two threads at once, with calls by pid on a third: none waits on another for
// good, and every pass still visits each process once.
TEST_F(TaskTableLive, PassesAtOnceBesideCallsByPid) {
  std::atomic<int> faults{0};
  const auto streaming = [&] {
    for (int round = 0; round < 3; ++round) {
      std::size_t twice = 0;
      const std::map<std::int32_t, Visited> visited = visitAll(*taskTable, twice, {getpid()});
      const auto self = visited.find(getpid());
      if (twice != 0 || self == visited.end() ||
          self->second.bsdResult != static_cast<int>(sizeof(platform::ProcBsdInfo)))
        ++faults;
    }
  };
  const auto byPid = [&] {
    for (int round = 0; round < 3; ++round) {
      const int count = taskTable->listAllPids(nullptr, 0);
      std::vector<std::int32_t> pids(static_cast<std::size_t>(std::max(count, 0)) + 64);
      if (taskTable->listAllPids(pids.data(), static_cast<int>(pids.size() * sizeof(std::int32_t))) <= 0) ++faults;
      platform::RusageInfo usage{};
      if (taskTable->pidRusage(getpid(), usage) != 0) ++faults;
    }
  };
  std::thread first(streaming), second(streaming), third(byPid);
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(faults.load(), 0);
}

class FailingReader final : public os::TaskTableReader {
 public:
  Result<void> readPass(os::TaskTableStream&) override { return Failure{"the pass broke off"}; }
};

TEST(TaskTableFallback, APassThatFailsLogsOnceAndProcfsServesFromThen) {
  RecordingLog log;
  const std::unique_ptr<platform::ProcessInfo> info =
      os::makeTaskTableProcessInfo(std::make_unique<FailingReader>(), os::ProcfsOptions{}, log);
  platform::linux_os::LinuxClock clock;
  platform::Uptime uptime(clock);
  counters::Counters counters(*info, uptime);
  for (int i = 0; i < 3; ++i) {
    const protocol::CounterSnapshot snapshot = counters.takeSnapshot(0);
    bool listed = false;
    for (const protocol::ProcessCounters& process : snapshot.processes) listed = listed || process.id == getpid();
    EXPECT_TRUE(listed);
  }
  EXPECT_FALSE(os::readsTaskTable(*info));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("the pass broke off"), std::string::npos);
}

// A pass that hands this process over, holds its parent for a thread that never comes, and
// breaks off.
std::string field(const char* bytes, std::size_t width) { return std::string(bytes, strnlen(bytes, width)); }

class BreakingReader final : public os::TaskTableReader {
 public:
  Result<void> readPass(os::TaskTableStream& stream) override {
    process_record self{}, parent{};
    self.head = {task_record_process, static_cast<std::uint32_t>(getpid())};
    self.threads = 1;
    std::memcpy(self.comm, "from-the-pass", 13);
    parent.head = {task_record_process, static_cast<std::uint32_t>(getppid())};
    parent.threads = 2;
    // In pid order, as the iterator writes.
    for (const process_record* record :
         getpid() < getppid() ? std::array{&self, &parent} : std::array{&parent, &self}) {
      if (Result<void> added = stream.append(std::span(reinterpret_cast<const char*>(record), sizeof *record)); !added)
        return added;
    }
    return Failure{"the pass broke off"};
  }
};

TEST(TaskTableFallback, APassThatBreaksOffVisitsTheRestFromProcfsAndNothingTwice) {
  RecordingLog log;
  const std::unique_ptr<platform::ProcessInfo> info =
      os::makeTaskTableProcessInfo(std::make_unique<BreakingReader>(), os::ProcfsOptions{}, log);
  std::map<std::int32_t, int> visits;
  platform::RusageInfo self{}, parent{};
  std::string selfComm;
  const auto visit = [&](std::int32_t pid, const platform::RusageInfo& usage) {
    ++visits[pid];
    if (pid == getppid()) parent = usage;
    if (pid != getpid()) return;
    self = usage;
    platform::ProcBsdInfo bsd{};
    if (info->pidBsdInfo(pid, bsd) == static_cast<int>(sizeof bsd)) selfComm = field(bsd.pbi_comm.data(), 16);
  };
  info->forEachProcess(visit);
  for (const auto& [pid, times] : visits) EXPECT_EQ(times, 1) << "pid " << pid;
  // This process as the pass handed it over (no start time, its name); its parent, held when
  // the pass broke off, and every other process from procfs.
  ASSERT_EQ(visits.count(getpid()), 1u);
  EXPECT_EQ(self.ri_proc_start_abstime, 0u);
  EXPECT_EQ(selfComm, "from-the-pass");
  ASSERT_EQ(visits.count(getppid()), 1u);
  EXPECT_GT(parent.ri_proc_start_abstime, 0u);
  EXPECT_EQ(visits.count(1), 1u);
  EXPECT_FALSE(os::readsTaskTable(*info));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("the pass broke off"), std::string::npos);
  // From then on procfs alone.
  visits.clear();
  info->forEachProcess(visit);
  EXPECT_EQ(visits[getpid()], 1);
  EXPECT_GT(self.ri_proc_start_abstime, 0u);
  EXPECT_EQ(log.lines().size(), 1u);
}

// A pass that misses processes (started since, or hidden from the iterator by the kernel):
// procfs reads those, so that nothing procfs lists is missing.
class EmptyPassReader final : public os::TaskTableReader {
 public:
  Result<void> readPass(os::TaskTableStream&) override { return {}; }
};

TEST(TaskTableFallback, ProcessesThePassDidNotVisitAreReadFromProcfs) {
  RecordingLog log;
  const std::unique_ptr<platform::ProcessInfo> info =
      os::makeTaskTableProcessInfo(std::make_unique<EmptyPassReader>(), os::ProcfsOptions{}, log);
  platform::linux_os::LinuxClock clock;
  platform::Uptime uptime(clock);
  testing_fixtures::DaemonCounters daemon(*info, uptime);
  const protocol::CounterSnapshot snapshot = daemon.sampleNaming(getpid());
  const protocol::ProcessCounters* me = nullptr;
  for (const protocol::ProcessCounters& process : snapshot.processes) {
    if (process.id == getpid()) me = &process;
  }
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->name, fs::read_symlink("/proc/self/exe").filename().string().substr(0, 31));
  EXPECT_TRUE(me->memory && me->diskBytes);
  // Visited one by one, after the pass: the calls from inside the visitor read procfs too.
  std::size_t twice = 0;
  const std::map<std::int32_t, Visited> visited = visitAll(*info, twice, {getpid()});
  EXPECT_EQ(twice, 0u);
  const auto self = visited.find(getpid());
  ASSERT_NE(self, visited.end());
  EXPECT_GT(self->second.usage.ri_proc_start_abstime, 0u);
  EXPECT_EQ(self->second.bsdResult, static_cast<int>(sizeof(platform::ProcBsdInfo)));
  EXPECT_EQ(self->second.path, fs::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(os::readsTaskTable(*info));  // no failure: the pass still serves what it saw
  EXPECT_TRUE(log.lines().empty());
}

// A pass of the given pids, against a /proc stand-in whose numbered directories the test
// makes and removes between samples: every sample lists what the pass saw and every
// directory it lacks, also the samples that learn from the directory's link count alone that
// nothing changed.
class ScriptedPassReader final : public os::TaskTableReader {
 public:
  explicit ScriptedPassReader(std::vector<std::uint32_t>& pids) : pids_(pids) {}
  Result<void> readPass(os::TaskTableStream& stream) override {
    for (const std::uint32_t pid : pids_) {
      process_record record{};
      record.head = {task_record_process, pid};
      record.threads = 1;
      if (Result<void> added = stream.append(std::span(reinterpret_cast<const char*>(&record), sizeof record));
          !added) {
        return added;
      }
    }
    return {};
  }

 private:
  std::vector<std::uint32_t>& pids_;
};

TEST(TaskTableFallback, EverySampleListsWhatProcShowsBesideThePass) {
  const fs::path root = fs::temp_directory_path() / ("tessary-unvisited-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "self");
  std::vector<std::uint32_t> pass;
  RecordingLog log;
  os::ProcfsOptions options;
  options.procRoot = root.string();
  const std::unique_ptr<platform::ProcessInfo> info =
      os::makeTaskTableProcessInfo(std::make_unique<ScriptedPassReader>(pass), options, log);
  const auto listed = [&] {
    const int count = info->listAllPids(nullptr, 0);
    std::vector<std::int32_t> pids(static_cast<std::size_t>(std::max(count, 0)) + 8);
    const int written = info->listAllPids(pids.data(), static_cast<int>(pids.size() * sizeof(std::int32_t)));
    pids.resize(static_cast<std::size_t>(std::max(written, 0)));
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  struct Step {
    std::vector<std::uint32_t> pass;
    std::vector<int> make, remove;
    std::vector<std::int32_t> expected;
  };
  const std::vector<Step> steps = {
      {{10, 20}, {10, 20, 30}, {}, {10, 20, 30}},                                          // 30 hidden from the pass
      {{10, 20}, {}, {}, {10, 20, 30}},                                                    // nothing changed
      {{10, 20}, {}, {}, {10, 20, 30}},           {{10, 20}, {40}, {}, {10, 20, 30, 40}},  // started since the pass
      {{10, 20, 40}, {}, {30}, {10, 20, 40}},                                              // the hidden one ended
      {{10, 20, 40}, {}, {}, {10, 20, 40}},       {{10, 40}, {50}, {20}, {10, 40, 50}},    // one ended, one started
      {{10, 40}, {}, {}, {10, 40, 50}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    pass = steps[i].pass;
    for (const int pid : steps[i].make) fs::create_directories(root / std::to_string(pid));
    for (const int pid : steps[i].remove) fs::remove_all(root / std::to_string(pid));
    EXPECT_EQ(listed(), steps[i].expected) << "step " << i;
  }
  EXPECT_TRUE(log.lines().empty());
  fs::remove_all(root);
}

// In a child: `prepare` takes something the program needs away; the source chosen then must
// be procfs, with one line that says why. Exit status 0 when it is.
// 77: `prepare` could not be done here.
int fallbackIn(const std::function<bool()>& prepare) {
  const pid_t child = fork();
  if (child == 0) {
    if (!prepare()) _exit(77);
    RecordingLog log;
    const std::unique_ptr<platform::ProcessInfo> info = os::makeProcessSource(os::ProcfsOptions{}, log);
    if (os::readsTaskTable(*info)) _exit(11);
    if (log.lines().size() != 1 || log.lines()[0].find("procfs") == std::string::npos) _exit(12);
    if (info->listAllPids(nullptr, 0) <= 0) _exit(13);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 20;
}

TEST(TaskTableFallback, WithoutTheCapabilitiesOrInAUserNamespaceProcfsServes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to take capabilities away";
  const auto dropCapabilities = [] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (const int capability : {CAP_BPF, CAP_PERFMON, CAP_SYS_ADMIN}) {
      data[capability / 32].effective &= ~(1u << (capability % 32));
      data[capability / 32].permitted &= ~(1u << (capability % 32));
    }
    return syscall(SYS_capset, &header, data) == 0;
  };
  EXPECT_EQ(fallbackIn(dropCapabilities), 0) << "11: the program loaded; 12: not one log line";
  const int inUserNamespace = fallbackIn([] { return unshare(CLONE_NEWUSER) == 0; });
  // A process with threads cannot enter a user namespace: under TSan the runtime's own
  // thread is there in every child.
  if (inUserNamespace == 77) GTEST_SKIP() << "unshare(CLONE_NEWUSER) refused here (a process with threads)";
  EXPECT_EQ(inUserNamespace, 0);
}

}  // namespace
}  // namespace tessary
