#include "platform/linux/task_table_process_info.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

class TaskTableProcessInfo final : public ProcessInfo {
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

  int listAllPids(std::int32_t* buffer, int bufferBytes) override {
    std::lock_guard guard(mutex_);
    if (fellBack_) return procfs_->listAllPids(buffer, bufferBytes);
    if (buffer == nullptr) {
      // The counting call makes the pass; the listing and every call after it read it.
      if (Result<void> read = reader_->readPass(snapshot_); !read) {
        fellBack_ = true;
        writeLog(log_, LogLevel::warning, "Reading processes from procfs from now on: %{public}s",
                 {read.error().description});
        return procfs_->listAllPids(buffer, bufferBytes);
      }
      findUnvisited();
      hint_ = bsdHint_ = 0;
      return static_cast<int>(snapshot_.processes().size() + unvisited_.size());
    }
    const std::span<const TaskProcess> processes = snapshot_.processes();
    const std::size_t room = static_cast<std::size_t>(std::max(bufferBytes, 0)) / sizeof(std::int32_t);
    std::size_t written = 0;
    for (std::size_t i = 0; i < processes.size() && written < room; ++i) buffer[written++] = processes[i].pid;
    for (std::size_t i = 0; i < unvisited_.size() && written < room; ++i) buffer[written++] = unvisited_[i];
    return static_cast<int>(processes.size() + unvisited_.size());
  }

  int pidRusage(std::int32_t pid, RusageInfo& info) override {
    std::lock_guard guard(mutex_);
    if (fellBack_) return procfs_->pidRusage(pid, info);
    const TaskProcess* process = snapshot_.find(pid, hint_);
    if (process == nullptr) return unvisited(pid) ? unvisitedReader_->pidRusage(pid, info) : -1;
    const task_figures& figures = process->figures;
    std::uint64_t user = 0, system = 0;
    splitRuntime(figures, user, system);
    info.ri_proc_start_abstime = process->startBoottimeNanoseconds / nanosecondsPerTick_;
    info.ri_user_time = user / nanosecondsPerTick_;
    info.ri_system_time = system / nanosecondsPerTick_;
    const auto pages = [](task_s64 count) { return static_cast<std::uint64_t>(std::max<task_s64>(count, 0)); };
    info.ri_phys_footprint =
        process->hasMemory() ? (pages(figures.anon_pages) + pages(figures.swap_pages)) * pageBytes_ : 0;
    info.ri_diskio_bytesread = figures.own_read_bytes;
    info.ri_diskio_byteswritten = figures.own_write_bytes;
    info.ri_diskio_readable = true;
    info.ownerUserID = process->owner;
    info.programMark = programMark(snapshot_.name(*process), process->startStack);
    return 0;
  }

  int pidBsdInfo(std::int32_t pid, ProcBsdInfo& info) override {
    std::lock_guard guard(mutex_);
    if (fellBack_) return procfs_->pidBsdInfo(pid, info);
    const TaskProcess* process = snapshot_.find(pid, bsdHint_);
    if (process == nullptr) return unvisited(pid) ? unvisitedReader_->pidBsdInfo(pid, info) : 0;
    const std::string_view shown = snapshot_.name(*process);
    // Only what the pass gives for every task: a kernel thread's whole name. The longer name
    // of an ordinary process lies in its memory, behind its memory-map lock, and is read
    // apart from the sample (procfs_name_reader.h), as for the procfs source.
    std::string name;
    if (shown.size() > system::kernelCommBytes) name = std::string(shown);
    name = system::cutOnCharacterBoundary(name, registeredNameBytes);
    const std::string cutComm = system::cutOnCharacterBoundary(shown, system::kernelCommBytes);
    info.pbi_pid = static_cast<std::uint32_t>(pid);
    info.pbi_uid = process->owner;
    std::memcpy(info.pbi_comm.data(), cutComm.data(), cutComm.size());
    std::memcpy(info.pbi_name.data(), name.data(), name.size());
    return static_cast<int>(sizeof(ProcBsdInfo));
  }

  int pidPath(std::int32_t pid, char* buffer, std::uint32_t bufferBytes) override {
    std::unique_lock guard(mutex_);
    if (fellBack_) {
      guard.unlock();
      return procfs_->pidPath(pid, buffer, bufferBytes);
    }
    if (bufferBytes == 0) return 0;
    const TaskProcess* process = snapshot_.find(pid);
    if (process == nullptr) {
      return unvisited(pid) ? unvisitedReader_->pidPath(pid, buffer, bufferBytes) : 0;
    }
    const ProcessDirectory directory = instanceDirectory(*process);
    if (!directory) return 0;
    const Result<std::string, ReadError> path = directory.executablePath();
    if (!path || path.value().size() >= bufferBytes) return 0;
    std::memcpy(buffer, path.value().data(), path.value().size());
    buffer[path.value().size()] = '\0';
    return static_cast<int>(path.value().size());
  }

  // GPU time is only in procfs (DRM fdinfo), read there for either source.
  int taskNameForPid(std::int32_t pid, TaskNamePort& port) override { return procfs_->taskNameForPid(pid, port); }
  int taskPowerInfo(TaskNamePort port, TaskPowerInfoV2& info, std::uint32_t& wordCount) override {
    return procfs_->taskPowerInfo(port, info, wordCount);
  }
  int portDeallocate(TaskNamePort port) override { return procfs_->portDeallocate(port); }

 private:
  // The processes /proc lists that the pass did not visit: those started since, and any the
  // iterator does not show (a kernel may hide a task from it that procfs still lists). procfs
  // reads them, so that no process procfs shows is missing.
  //
  // Listing /proc costs half as much as the pass itself, at every size. Its link count, a
  // fixed part plus the kernel's count of processes, says in one call whether /proc holds
  // exactly the pass and what the last listing found beside it; only when it does not is
  // /proc listed again. The fixed part is learnt from a listing during which the count held
  // still. Where the count covers more than the reader's pid namespace, or processes come
  // and go, the counts differ and every sample lists, as without the count.
  //
  // The iterator visits every task that lives through the pass; it misses only what the
  // kernel hides from it, a set that rarely changes. A process newly hidden while another
  // ends between the pass and the count leaves the count as it was: it is found by the next
  // sample's listing, as a process started after this pass would be.
  void findUnvisited() {
    const std::span<const TaskProcess> processes = snapshot_.processes();
    const Result<std::uint64_t, ReadError> before = root_.linkCount();
    if (before && fixedLinks_) {
      std::erase_if(unvisited_, [&](std::int32_t pid) { return snapshot_.find(pid) != nullptr; });
      if (before.value() == *fixedLinks_ + processes.size() + unvisited_.size()) return;
    }
    unvisited_.clear();
    fixedLinks_.reset();
    if (!root_.listProcesses(listed_)) return;
    if (!std::is_sorted(listed_.begin(), listed_.end())) std::sort(listed_.begin(), listed_.end());
    std::size_t at = 0;
    for (const std::int32_t pid : listed_) {
      while (at < processes.size() && processes[at].pid < pid) ++at;
      if (at == processes.size() || processes[at].pid != pid) unvisited_.push_back(pid);
    }
    const Result<std::uint64_t, ReadError> after = root_.linkCount();
    if (before && after && before.value() == after.value() && after.value() >= listed_.size()) {
      fixedLinks_ = after.value() - listed_.size();
    }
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

  bool unvisited(std::int32_t pid) const { return std::binary_search(unvisited_.begin(), unvisited_.end(), pid); }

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
  mutable std::mutex mutex_;
  bool fellBack_ = false;
  TaskTableSnapshot snapshot_;
  // Where the last lookups of the usage and the BSD info ended: a sample asks in pid order.
  std::size_t hint_ = 0, bsdHint_ = 0;
  std::vector<std::int32_t> listed_, unvisited_;  // kept from sample to sample
  // /proc's link count less the processes it listed, once learnt; none while unknown.
  std::optional<std::uint64_t> fixedLinks_;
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
