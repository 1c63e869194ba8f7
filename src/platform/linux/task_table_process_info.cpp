#include "platform/linux/task_table_process_info.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/linux/task_table_snapshot.h"
#include "platform/linux/task_table_stream.h"
#include "platform/linux/unvisited_processes.h"
#include "platform/log_format.h"
#include "system/procfs_parse.h"
#include "system/procfs_read.h"

namespace tessary::platform::linux_os {
namespace {

using system::ProcessDirectory;
using system::ReadError;
__extension__ using Wide = unsigned __int128;

// The registered-name field holds 32 bytes; a name is cut to 31 so that it keeps its NUL.
constexpr std::size_t registeredNameBytes = 31;

// Changes when the process starts another program or renames itself; the same rule as the
// procfs source's (the name /proc/<pid>/stat shows, and where the stack began).
std::uint64_t programMark(std::string_view name, std::uint64_t startStack) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return (hash ^ startStack) * 0x100000001b3ULL;
}

// The split of the precise runtime in the proportion of the sampled user and system times,
// as procfs splits it.
void splitRuntime(const task_figures& figures, std::uint64_t& user, std::uint64_t& system) {
  const std::uint64_t runtime = figures.runtime_ns;
  const std::uint64_t sampled = figures.user_ns + figures.system_ns;
  if (figures.system_ns == 0 || sampled == 0) {
    user = runtime;
    system = 0;
  } else if (figures.user_ns == 0) {
    user = 0;
    system = runtime;
  } else {
    system = static_cast<std::uint64_t>(static_cast<Wide>(runtime) * figures.system_ns / sampled);
    user = runtime - system;
  }
}

class TaskTableProcessInfo final : public ProcessInfo, private TaskProcessSink {
 public:
  TaskTableProcessInfo(std::unique_ptr<TaskTableReader> reader, ProcfsOptions procfs, Log& log)
      : reader_(std::move(reader)),
        root_(procfs.procRoot),
        unvisitedReader_(makeUnvisitedReader(procfs)),
        procfs_(makeProcfsProcessInfo(std::move(procfs))),
        log_(log) {
    const long pageBytes = ::sysconf(_SC_PAGESIZE);
    pageBytes_ = pageBytes > 0 ? static_cast<std::uint64_t>(pageBytes) : 4096;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    nanosecondsPerTick_ = ticks > 0 ? 1'000'000'000ULL / static_cast<std::uint64_t>(ticks) : 10'000'000ULL;
  }

  bool readsTaskTable() const {
    std::lock_guard guard(mutex_);
    return !fellBack_;
  }

  const TaskTableSnapshot* snapshot() const { return &snapshot_; }

  void forEachProcess(const ProcessVisitor& visit) override {
    std::lock_guard pass(passMutex_);
    if (!readsTaskTable()) {
      procfs_->forEachProcess(visit);
      return;
    }
    const VisitorScope scope(*this, visit);
    stream_.begin(*this);
    Result<void> read = reader_->readPass(stream_);
    if (read) {
      read = stream_.finish();
    } else {
      stream_.abandon();
    }
    if (!read) {
      fallBack(read.error());
      // The rest from procfs: what the pass handed over already is not visited again.
      procfs_->forEachProcess([&](std::int32_t pid, const RusageInfo& usage) {
        if (stream_.visited(pid)) return;
        visiting_ = {pid, nullptr, {}, procfs_.get()};
        visit(pid, usage);
      });
      return;
    }
    streamUnvisited_.find(root_, stream_.visited());
    for (const std::int32_t pid : streamUnvisited_.pids()) {
      RusageInfo usage{};
      if (unvisitedReader_->pidRusage(pid, usage) != 0) continue;
      visiting_ = {pid, nullptr, {}, unvisitedReader_.get()};
      visit(pid, usage);
    }
  }

  int listAllPids(std::int32_t* buffer, int bufferBytes) override {
    if (buffer == nullptr) {
      // The counting call makes a whole pass; the listing and every call after it read it.
      std::lock_guard pass(passMutex_);
      std::lock_guard guard(mutex_);
      if (fellBack_) return procfs_->listAllPids(buffer, bufferBytes);
      if (Result<void> read = snapshot_.read(*reader_); !read) {
        fallBackLocked(read.error());
        return procfs_->listAllPids(buffer, bufferBytes);
      }
      snapshotUnvisited_.find(root_, snapshot_.pids());
      hint_ = bsdHint_ = 0;
      return static_cast<int>(snapshot_.processes().size() + snapshotUnvisited_.pids().size());
    }
    std::lock_guard guard(mutex_);
    if (fellBack_) return procfs_->listAllPids(buffer, bufferBytes);
    const std::span<const std::int32_t> visited = snapshot_.pids();
    const std::span<const std::int32_t> unvisited = snapshotUnvisited_.pids();
    const std::size_t room = static_cast<std::size_t>(std::max(bufferBytes, 0)) / sizeof(std::int32_t);
    std::size_t written = 0;
    for (std::size_t i = 0; i < visited.size() && written < room; ++i) buffer[written++] = visited[i];
    for (std::size_t i = 0; i < unvisited.size() && written < room; ++i) buffer[written++] = unvisited[i];
    return static_cast<int>(visited.size() + unvisited.size());
  }

  int pidRusage(std::int32_t pid, RusageInfo& info) override {
    if (const Visiting* visiting = visitingHere(pid)) {
      if (visiting->reader != nullptr) return visiting->reader->pidRusage(pid, info);
      usageOf(*visiting->process, visiting->name, info);
      return 0;
    }
    std::lock_guard guard(mutex_);
    if (fellBack_) return procfs_->pidRusage(pid, info);
    const TaskProcess* process = snapshot_.find(pid, hint_);
    if (process == nullptr) return snapshotUnvisited_.contains(pid) ? unvisitedReader_->pidRusage(pid, info) : -1;
    usageOf(*process, snapshot_.name(*process), info);
    return 0;
  }

  int pidBsdInfo(std::int32_t pid, ProcBsdInfo& info) override {
    if (const Visiting* visiting = visitingHere(pid)) {
      if (visiting->reader != nullptr) return visiting->reader->pidBsdInfo(pid, info);
      return bsdInfoOf(*visiting->process, visiting->name, info);
    }
    std::lock_guard guard(mutex_);
    if (fellBack_) return procfs_->pidBsdInfo(pid, info);
    const TaskProcess* process = snapshot_.find(pid, bsdHint_);
    if (process == nullptr) return snapshotUnvisited_.contains(pid) ? unvisitedReader_->pidBsdInfo(pid, info) : 0;
    return bsdInfoOf(*process, snapshot_.name(*process), info);
  }

  int pidPath(std::int32_t pid, char* buffer, std::uint32_t bufferBytes) override {
    if (const Visiting* visiting = visitingHere(pid)) {
      if (visiting->reader != nullptr) return visiting->reader->pidPath(pid, buffer, bufferBytes);
      return pathOf(*visiting->process, buffer, bufferBytes);
    }
    std::unique_lock guard(mutex_);
    if (fellBack_) {
      guard.unlock();
      return procfs_->pidPath(pid, buffer, bufferBytes);
    }
    const TaskProcess* process = snapshot_.find(pid);
    if (process == nullptr) {
      return snapshotUnvisited_.contains(pid) ? unvisitedReader_->pidPath(pid, buffer, bufferBytes) : 0;
    }
    return pathOf(*process, buffer, bufferBytes);
  }

  // GPU time is only in procfs (DRM fdinfo), read there for either source.
  int taskNameForPid(std::int32_t pid, TaskNamePort& port) override { return procfs_->taskNameForPid(pid, port); }
  int taskPowerInfo(TaskNamePort port, TaskPowerInfoV2& info, std::uint32_t& wordCount) override {
    return procfs_->taskPowerInfo(port, info, wordCount);
  }
  int portDeallocate(TaskNamePort port) override { return procfs_->portDeallocate(port); }

 private:
  // The process a pass is handing to `visit`, for the calls about it from inside: one the
  // pass read, or one another reader read (`reader`, else null).
  struct Visiting {
    std::int32_t pid = 0;
    const TaskProcess* process = nullptr;
    std::string_view name;
    ProcessInfo* reader = nullptr;
  };

  // For the length of a pass: which thread runs `visit`, and the visitor.
  class VisitorScope {
   public:
    VisitorScope(TaskTableProcessInfo& source, const ProcessVisitor& visit) : source_(source) {
      source_.visit_ = &visit;
      source_.visitor_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~VisitorScope() {
      source_.visitor_.store(std::thread::id(), std::memory_order_relaxed);
      source_.visiting_ = {};
      source_.visit_ = nullptr;
    }
    VisitorScope(const VisitorScope&) = delete;
    VisitorScope& operator=(const VisitorScope&) = delete;

   private:
    TaskTableProcessInfo& source_;
  };

  // A process the pass handed over whole: to the visitor, with its record.
  void take(const TaskProcess& process, std::string_view name) override {
    RusageInfo usage{};
    usageOf(process, name, usage);
    visiting_ = {process.pid, &process, name, nullptr};
    (*visit_)(process.pid, usage);
  }

  // The process being visited, when called from inside `visit` about it. Only the thread
  // that runs the pass finds its own id here, and only it touches `visiting_`: the calls
  // from inside `visit` take no lock and wait for nothing the pass holds.
  const Visiting* visitingHere(std::int32_t pid) const {
    if (visitor_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return nullptr;
    return visiting_.pid == pid ? &visiting_ : nullptr;
  }

  void fallBack(const Failure& failure) {
    std::lock_guard guard(mutex_);
    fallBackLocked(failure);
  }
  void fallBackLocked(const Failure& failure) {
    fellBack_ = true;
    writeLog(log_, LogLevel::warning, "Reading processes from procfs from now on: %{public}s", {failure.description});
  }

  void usageOf(const TaskProcess& process, std::string_view name, RusageInfo& info) const {
    const task_figures& figures = process.figures;
    std::uint64_t user = 0, system = 0;
    splitRuntime(figures, user, system);
    info.ri_proc_start_abstime = process.startBoottimeNanoseconds / nanosecondsPerTick_;
    info.ri_user_time = user / nanosecondsPerTick_;
    info.ri_system_time = system / nanosecondsPerTick_;
    const auto pages = [](task_s64 count) { return static_cast<std::uint64_t>(std::max<task_s64>(count, 0)); };
    info.ri_phys_footprint =
        process.hasMemory() ? (pages(figures.anon_pages) + pages(figures.swap_pages)) * pageBytes_ : 0;
    info.ri_diskio_bytesread = figures.own_read_bytes;
    info.ri_diskio_byteswritten = figures.own_write_bytes;
    info.ri_diskio_readable = true;
    info.ownerUserID = process.owner;
    info.programMark = programMark(name, process.startStack);
  }

  static int bsdInfoOf(const TaskProcess& process, std::string_view shown, ProcBsdInfo& info) {
    // Only what the pass gives for every task: a kernel thread's whole name. The longer name
    // of an ordinary process lies in its memory, behind its memory-map lock, and is read
    // apart from the sample (procfs_name_reader.h), as for the procfs source.
    std::string name;
    if (shown.size() > system::kernelCommBytes) name = std::string(shown);
    name = system::cutOnCharacterBoundary(name, registeredNameBytes);
    const std::string cutComm = system::cutOnCharacterBoundary(shown, system::kernelCommBytes);
    info.pbi_pid = static_cast<std::uint32_t>(process.pid);
    info.pbi_uid = process.owner;
    std::memcpy(info.pbi_comm.data(), cutComm.data(), cutComm.size());
    std::memcpy(info.pbi_name.data(), name.data(), name.size());
    return static_cast<int>(sizeof(ProcBsdInfo));
  }

  int pathOf(const TaskProcess& process, char* buffer, std::uint32_t bufferBytes) const {
    if (bufferBytes == 0) return 0;
    const ProcessDirectory directory = instanceDirectory(process);
    if (!directory) return 0;
    const Result<std::string, ReadError> path = directory.executablePath();
    if (!path || path.value().size() >= bufferBytes) return 0;
    std::memcpy(buffer, path.value().data(), path.value().size());
    buffer[path.value().size()] = '\0';
    return static_cast<int>(path.value().size());
  }

  // The few processes a pass misses are read afresh each time, keeping the descriptors of
  // one at most: nothing lists /proc for this reader, so nothing would let go of more. A
  // process the kernel hides stays unvisited at every sample, so that one's threads are kept
  // open too (a machine's init with 60 threads cost a tenth of a request at 2,000 processes).
  static std::unique_ptr<ProcessInfo> makeUnvisitedReader(ProcfsOptions options) {
    options.keptProcesses = 1;
    options.keptThreadFiles = 256;
    return makeProcfsProcessInfo(std::move(options));
  }

  // The `/proc/<pid>` directory of the pass's instance of the process: opened, then checked
  // by the start time its `stat` shows, so that a reused pid never answers for the newcomer.
  ProcessDirectory instanceDirectory(const TaskProcess& process) const {
    Result<ProcessDirectory, ReadError> directory = root_.process(process.pid);
    if (!directory) return ProcessDirectory();
    const Result<system::StatFields, ReadError> stat = directory.value().stat();
    if (!stat || stat.value().startTicks != process.startBoottimeNanoseconds / nanosecondsPerTick_)
      return ProcessDirectory();
    return std::move(directory).value();
  }

  const std::unique_ptr<TaskTableReader> reader_;
  system::ProcfsRoot root_;
  const std::unique_ptr<ProcessInfo> unvisitedReader_;  // processes /proc lists that a pass missed
  const std::unique_ptr<ProcessInfo> procfs_;           // GPU time always; everything after a failed pass
  Log& log_;
  std::uint64_t pageBytes_ = 4096;
  std::uint64_t nanosecondsPerTick_ = 10'000'000;

  // One pass at a time: held through a pass and the visits it makes, never taken by the
  // calls from inside them. Guards the reader, the stream, root_'s listing and what follows.
  std::mutex passMutex_;
  TaskTableStream stream_;
  UnvisitedProcesses streamUnvisited_;
  const ProcessVisitor* visit_ = nullptr;
  std::atomic<std::thread::id> visitor_{};
  Visiting visiting_;

  // Guards what the calls by pid read: the whole pass of the last counting call. Taken after
  // passMutex_ where both are.
  mutable std::mutex mutex_;
  bool fellBack_ = false;
  TaskTableSnapshot snapshot_;
  UnvisitedProcesses snapshotUnvisited_;
  // Where the last lookups of the usage and the BSD info ended: a sample asks in pid order.
  std::size_t hint_ = 0, bsdHint_ = 0;
};

}  // namespace

std::unique_ptr<ProcessInfo> makeTaskTableProcessInfo(std::unique_ptr<TaskTableReader> reader, ProcfsOptions procfs,
                                                      Log& log) {
  return std::make_unique<TaskTableProcessInfo>(std::move(reader), std::move(procfs), log);
}

bool readsTaskTable(const ProcessInfo& info) {
  const auto* source = dynamic_cast<const TaskTableProcessInfo*>(&info);
  return source != nullptr && source->readsTaskTable();
}

const TaskTableSnapshot* lastTaskTablePass(const ProcessInfo& info) {
  const auto* source = dynamic_cast<const TaskTableProcessInfo*>(&info);
  return source != nullptr ? source->snapshot() : nullptr;
}

}  // namespace tessary::platform::linux_os
