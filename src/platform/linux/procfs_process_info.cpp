#include "platform/linux/procfs_process_info.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "system/descriptor_limit.h"
#include "system/procfs_read.h"
#include "system/unique_fd.h"

namespace tessary::platform::linux_os {
namespace {

constexpr int kernFailure = 5;
constexpr int kernInvalidArgument = 4;
constexpr unsigned drmMajor = 226;
constexpr std::size_t reservedDescriptors = 1'024;  // for sockets, pipes and the rest
// The process directory, `stat`, the memory file and `io`.
constexpr std::size_t descriptorsPerProcess = 4;
// The registered-name field holds 32 bytes; a name is cut to 31 so that it keeps its NUL.
constexpr std::size_t registeredNameBytes = 31;

using Descriptor = system::UniqueFd;
using system::ReadError;

// One process instance: its `/proc/<pid>` directory, through which every other file of the
// instance is opened (once the process is gone, or its pid belongs to another, nothing
// opens through it), the descriptors read at every sample, and what is known about them.
// The disk bytes of one thread, last seen.
struct ThreadBytes {
  std::int32_t tid = 0;
  system::IoFields bytes;
  Descriptor io;  // `task/<tid>/io`, kept where the options allow
};

bool byThreadID(const ThreadBytes& a, const ThreadBytes& b) { return a.tid < b.tid; }

struct Entry {
  std::int32_t pid = 0;
  system::ProcessDirectory directory;
  // `io` is the leader thread's own (`task/<pid>/io`): the process's `io` adds what the
  // children it reaped did, and procfs tells the two apart only thread by thread.
  Descriptor stat, memory, io;
  bool memoryFromStatus = false;  // else statm
  bool ioRefused = false;
  bool ioIsTotal = false;  // no per-thread files (a fixture tree): the process's `io`
  // The threads seen at the last sample of a process with more than one, by id, and what the
  // threads that ended since the entry was made had done (each last seen).
  std::vector<ThreadBytes> threads;
  system::IoFields endedThreads;
  system::IoFields lastOwn;                 // own bytes never go back for an instance
  std::optional<std::uint64_t> startTicks;  // known once `stat` was read through this entry
  std::unordered_map<int, bool> descriptorIsDrm;
};

class ProcfsProcessInfo final : public ProcessInfo {
 public:
  explicit ProcfsProcessInfo(ProcfsOptions options) : options_(std::move(options)), root_(options_.procRoot) {
    gpuPresent_ = anyRenderNode(options_.drmClassDirectory);
    // What the descriptor limit leaves after the reserve, as it stands: the daemon raises it
    // to its hard maximum at start, before this is made.
    keptLimit_ = options_.keptProcesses != 0
                     ? options_.keptProcesses
                     : system::keptEntriesWithinLimit(reservedDescriptors, descriptorsPerProcess);
    const long pageBytes = ::sysconf(_SC_PAGESIZE);
    pageBytes_ = pageBytes > 0 ? static_cast<std::uint64_t>(pageBytes) : 4096;
  }

  std::size_t keptCount() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
  }

  std::size_t keptLimit() const { return keptLimit_; }

  int listAllPids(std::int32_t* buffer, int bufferBytes) override {
    std::lock_guard guard(mutex_);
    // The counting call lists, and its listing serves the sample; dropping the kept
    // descriptors of processes no longer listed bounds them by the live processes.
    if (buffer == nullptr) {
      swapConfigured_ = swapConfigured();
      dropTransient();
      if (!listDirectory()) return -1;
      dropUnlisted();
      return static_cast<int>(listed_.size());
    }
    if (listed_.empty() && !listDirectory()) return -1;
    const std::size_t room = static_cast<std::size_t>(std::max(bufferBytes, 0)) / sizeof(std::int32_t);
    std::copy_n(listed_.begin(), std::min(room, listed_.size()), buffer);
    const int count = static_cast<int>(listed_.size());
    listed_.clear();
    return count;
  }

  int pidRusage(std::int32_t pid, RusageInfo& info) override {
    std::lock_guard guard(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      Entry* entry = keptEntryFor(pid);
      if (entry == nullptr) {
        // Beyond the bound: this one instance is held until the next process is read, so
        // that the calls about it that follow read the same instance.
        dropTransient();
        if (!openEntry(pid, transient_)) {
          dropTransient();
          return -1;
        }
        transientPid_ = pid;
        entry = &transient_;
      }
      const Result<void, ReadError> result = readUsage(*entry, info);
      if (result.ok()) return 0;
      // A kept descriptor of an ended process: the pid may now name a new one, read it afresh.
      const bool wasKept = entry != &transient_;
      if (wasKept) {
        entries_.erase(pid);
      } else {
        dropTransient();
      }
      if (result.error() != ReadError::gone || !wasKept) return -1;
    }
    return -1;
  }

  int pidBsdInfo(std::int32_t pid, ProcBsdInfo& info) override {
    std::lock_guard guard(mutex_);
    const Entry* instance = instanceFor(pid);
    if (instance == nullptr) return 0;
    // Opened afresh through the instance's directory: if the pid now names another process,
    // the open fails instead of describing the newcomer.
    const Result<system::StatFields, ReadError> stat = instance->directory.stat();
    if (!stat || (instance->startTicks && *instance->startTicks != stat.value().startTicks)) return 0;
    const Result<std::uint32_t, ReadError> owner = instance->directory.owner();
    if (!owner) return 0;
    // Only what the kernel keeps for every task: a kernel thread's whole name, which `stat`
    // gives past the 15 bytes of an ordinary command name. The longer name of an ordinary
    // process lies in its memory, behind its memory-map lock, and is read apart from the
    // sample (procfs_name_reader.h).
    std::string name;
    if (stat.value().comm.size() > system::kernelCommBytes) name = stat.value().comm;
    name = system::cutOnCharacterBoundary(name, registeredNameBytes);
    const std::string comm = system::cutOnCharacterBoundary(stat.value().comm, system::kernelCommBytes);
    info.pbi_pid = static_cast<std::uint32_t>(pid);
    info.pbi_uid = owner.value();
    std::memcpy(info.pbi_comm.data(), comm.data(), comm.size());
    std::memcpy(info.pbi_name.data(), name.data(), name.size());
    return static_cast<int>(sizeof(ProcBsdInfo));
  }

  int pidPath(std::int32_t pid, char* buffer, std::uint32_t bufferBytes) override {
    if (bufferBytes == 0) return 0;
    std::lock_guard guard(mutex_);
    const Entry* instance = instanceFor(pid);
    if (instance == nullptr) return 0;
    const Result<std::string, ReadError> path = instance->directory.executablePath();
    if (!path || path.value().size() >= bufferBytes) return 0;
    std::memcpy(buffer, path.value().data(), path.value().size());
    buffer[path.value().size()] = '\0';
    return static_cast<int>(path.value().size());
  }

  int taskNameForPid(std::int32_t pid, TaskNamePort& port) override {
    if (!gpuPresent_) return kernFailure;  // no DRM device: no work at all
    std::lock_guard guard(mutex_);
    port = nextPort_++;
    if (nextPort_ == 0) nextPort_ = 1;
    ports_[port] = pid;
    return kernSuccess;
  }

  int taskPowerInfo(TaskNamePort port, TaskPowerInfoV2& info, std::uint32_t& wordCount) override {
    std::lock_guard guard(mutex_);
    const auto found = ports_.find(port);
    if (found == ports_.end() || wordCount < TaskPowerInfoV2::wordCount) return kernInvalidArgument;
    const std::optional<std::uint64_t> gpu = gpuTime(found->second);
    if (!gpu) return kernFailure;
    info.setTaskGpuUtilisation(*gpu);
    wordCount = TaskPowerInfoV2::wordCount;
    return kernSuccess;
  }

  int portDeallocate(TaskNamePort port) override {
    std::lock_guard guard(mutex_);
    return ports_.erase(port) == 1 ? kernSuccess : kernInvalidArgument;
  }

 private:
  // A render node ("renderD128") is what a GPU with engines to run work on has; display-only
  // devices ("card0" and its connectors) have no engine time to read.
  static bool anyRenderNode(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name.rfind("renderD", 0) == 0) found = true;
    }
    ::closedir(dir);
    return found;
  }

  // Swapped-out memory is part of the footprint, but only `status` shows it, at three to
  // four times the cost of `statm`; without swap the two give the same figure.
  bool swapConfigured() const {
    const Result<bool, ReadError> swap = root_.swapConfigured();
    return swap.ok() && swap.value();
  }

  bool listDirectory() { return root_.listProcesses(listed_).ok(); }

  void dropUnlisted() {
    if (entries_.empty()) return;
    if (listed_.empty()) {
      entries_.clear();
      return;
    }
    std::unordered_set<std::int32_t> live(listed_.begin(), listed_.end());
    std::erase_if(entries_, [&](const auto& item) { return live.count(item.first) == 0; });
  }

  void dropTransient() {
    transient_ = Entry{};
    transientPid_ = 0;
  }

  system::ProcessDirectory openDirectory(std::int32_t pid) const {
    Result<system::ProcessDirectory, ReadError> directory = root_.process(pid);
    return directory.ok() ? std::move(directory).value() : system::ProcessDirectory();
  }

  bool openEntry(std::int32_t pid, Entry& entry) const {
    entry.pid = pid;
    entry.directory = openDirectory(pid);
    if (!entry.directory) return false;
    entry.stat = system::openedOrNone(entry.directory.openFile("stat"));
    if (!entry.stat || !openMemory(entry)) return false;
    const std::string leader = "task/" + std::to_string(pid) + "/io";
    entry.io = system::openedOrNone(entry.directory.openFile(leader.c_str()));
    if (!entry.io) {
      entry.io = system::openedOrNone(entry.directory.openFile("io"));
      entry.ioIsTotal = static_cast<bool>(entry.io);
    }
    entry.ioRefused = !entry.io;
    return true;
  }

  bool openMemory(Entry& entry) const {
    entry.memoryFromStatus = swapConfigured_;
    entry.memory = system::openedOrNone(entry.directory.openFile(swapConfigured_ ? "status" : "statm"));
    return static_cast<bool>(entry.memory);
  }

  // The kept entry of `pid`, opened now if there is room; null when it cannot be kept.
  Entry* keptEntryFor(std::int32_t pid) {
    if (const auto found = entries_.find(pid); found != entries_.end()) return &found->second;
    if (entries_.size() >= keptLimit_) return nullptr;
    Entry entry;
    if (!openEntry(pid, entry)) return nullptr;
    return &entries_.emplace(pid, std::move(entry)).first->second;
  }

  // The instance whose usage was read last for `pid`, or, when none was, the process that
  // has the pid now (its directory opened and held like a transient entry).
  Entry* instanceFor(std::int32_t pid) {
    if (const auto found = entries_.find(pid); found != entries_.end()) return &found->second;
    if (transientPid_ == pid && transient_.directory) return &transient_;
    dropTransient();
    transient_.directory = openDirectory(pid);
    if (!transient_.directory) return nullptr;
    transientPid_ = pid;
    return &transient_;
  }

  Result<void, ReadError> readUsage(Entry& entry, RusageInfo& info) {
    // The owner first: should the process end right after, the reads below fail, so an
    // owner read from a process already gone (shown as root) never reaches a sample.
    const Result<std::uint32_t, ReadError> owner = entry.directory.owner();
    if (!owner) return ReadError::unreadable;
    const Result<system::StatFields, ReadError> stat = system::readStat(entry.stat.get(), scratch_);
    if (!stat) return stat.error();
    if (entry.memoryFromStatus != swapConfigured_ && !openMemory(entry)) return ReadError::gone;
    if (entry.memoryFromStatus) {
      const Result<system::StatusFields, ReadError> status = system::readStatus(entry.memory.get(), scratch_);
      if (!status) return status.error();
      info.ri_phys_footprint = status.value().footprintBytes;
    } else {
      const Result<system::StatmFields, ReadError> statm = system::readStatm(entry.memory.get(), scratch_);
      if (!statm) return statm.error();
      info.ri_phys_footprint = statm.value().privateBytes(pageBytes_);
    }
    info.ri_proc_start_abstime = stat.value().startTicks;
    info.ri_user_time = stat.value().userTicks;
    info.ri_system_time = stat.value().systemTicks;
    info.ownerUserID = owner.value();
    info.programMark = system::programMark(stat.value());
    entry.startTicks = stat.value().startTicks;
    // Disk figures can be refused even to the superuser; the process stays, the figure goes.
    info.ri_diskio_readable = false;
    if (!entry.ioRefused) {
      const Result<system::IoFields, ReadError> io = ownBytes(entry, stat.value().threads);
      if (io.ok()) {
        info.ri_diskio_bytesread = io.value().readBytes;
        info.ri_diskio_byteswritten = io.value().writeBytes;
        info.ri_diskio_readable = true;
      } else if (io.error() == ReadError::gone) {
        return ReadError::gone;
      } else if (io.error() == ReadError::unreadable) {
        entry.ioRefused = true;  // refused once, refused for good
      }
    }
    return {};
  }

  // The process's own disk bytes as far as procfs shows them: its live threads' (a process
  // with one thread: the leader's, through the kept descriptor; with more, each thread's file,
  // kept open up to the options' bound, else opened and closed) plus what threads that ended
  // since this entry was made last showed. Threads that ended before that, or between two
  // samples after doing I/O, are missing: a lower bound, which never goes back for the
  // instance.
  Result<system::IoFields, ReadError> ownBytes(Entry& entry, std::uint64_t threadCount) {
    if (entry.ioIsTotal) return system::readIo(entry.io.get(), scratch_);
    system::IoFields live;
    std::vector<ThreadBytes> seen;
    if (threadCount <= 1) {
      const Result<system::IoFields, ReadError> leader = system::readIo(entry.io.get(), scratch_);
      if (!leader) return leader.error();
      live = leader.value();
      seen.push_back(ThreadBytes{entry.pid, live, {}});
    } else {
      const Result<Descriptor, ReadError> task = entry.directory.openFile("task");
      if (!task) return task.error();
      if (Result<void, ReadError> listed = system::listNumberedEntries(task.value().get(), tids_); !listed)
        return listed.error();
      for (const std::int32_t tid : tids_) {
        Descriptor file;
        const auto before =
            std::lower_bound(entry.threads.begin(), entry.threads.end(), ThreadBytes{tid, {}, {}}, byThreadID);
        if (before != entry.threads.end() && before->tid == tid && before->io) {
          file = std::move(before->io);
        } else {
          const std::string name = std::to_string(tid) + "/io";
          file = system::openedOrNone(system::openFileAt(task.value().get(), name.c_str()));
        }
        if (!file) continue;  // ended since the listing: its last bytes count below
        const Result<system::IoFields, ReadError> bytes = system::readIo(file.get(), scratch_);
        // Refused as the leader's would be (a process root may not trace): refused for good.
        if (!bytes && bytes.error() == ReadError::unreadable) return ReadError::unreadable;
        if (!bytes) continue;
        live.readBytes += bytes.value().readBytes;
        live.writeBytes += bytes.value().writeBytes;
        ThreadBytes& now = seen.emplace_back(ThreadBytes{tid, bytes.value(), {}});
        if (seen.size() <= options_.keptThreadFiles) now.io = std::move(file);
      }
      std::sort(seen.begin(), seen.end(), byThreadID);
    }
    // Threads of the last sample missing from this one ended in between.
    auto now = seen.begin();
    for (const ThreadBytes& before : entry.threads) {
      while (now != seen.end() && now->tid < before.tid) ++now;
      if (now != seen.end() && now->tid == before.tid) continue;
      entry.endedThreads.readBytes += before.bytes.readBytes;
      entry.endedThreads.writeBytes += before.bytes.writeBytes;
    }
    entry.threads = std::move(seen);
    system::IoFields own{live.readBytes + entry.endedThreads.readBytes,
                         live.writeBytes + entry.endedThreads.writeBytes};
    own.readBytes = std::max(own.readBytes, entry.lastOwn.readBytes);
    own.writeBytes = std::max(own.writeBytes, entry.lastOwn.writeBytes);
    entry.lastOwn = own;
    return own;
  }

  // GPU nanoseconds over the DRM clients that `pid` holds descriptors of; nothing without one.
  std::optional<std::uint64_t> gpuTime(std::int32_t pid) {
    Entry* instance = instanceFor(pid);
    if (instance == nullptr) return std::nullopt;
    const Result<std::vector<std::int32_t>, ReadError> descriptors = instance->directory.descriptors();
    if (!descriptors) return std::nullopt;
    std::unordered_map<int, bool> known = std::move(instance->descriptorIsDrm);
    std::unordered_map<int, bool> now;
    system::ProcessGpuTime total;
    for (const std::int32_t fd : descriptors.value()) {
      bool isDrm = false;
      if (const auto cached = known.find(fd); cached != known.end()) {
        isDrm = cached->second;  // the type is checked once per descriptor
      } else {
        const std::string link = "fd/" + std::to_string(fd);
        struct stat target {};
        isDrm = ::fstatat(instance->directory.fd(), link.c_str(), &target, 0) == 0 && S_ISCHR(target.st_mode) &&
                major(target.st_rdev) == drmMajor;
      }
      now[fd] = isDrm;
      if (!isDrm) continue;
      const Result<system::DrmClientUsage, ReadError> client = instance->directory.drmFdinfo(fd);
      if (client.ok()) total.add(client.value());
    }
    instance->descriptorIsDrm = std::move(now);
    if (!total.hasClient()) return std::nullopt;
    return total.nanoseconds();
  }

  const ProcfsOptions options_;
  system::ProcfsRoot root_;
  bool gpuPresent_ = false;
  std::size_t keptLimit_ = 0;
  std::uint64_t pageBytes_ = 4096;
  bool swapConfigured_ = false;
  mutable std::mutex mutex_;
  std::vector<std::int32_t> listed_;
  std::unordered_map<std::int32_t, Entry> entries_;
  Entry transient_;  // the one instance beyond the bound, held while it is being read
  std::int32_t transientPid_ = 0;
  std::unordered_map<TaskNamePort, std::int32_t> ports_;
  TaskNamePort nextPort_ = 1;
  std::string scratch_;
  std::vector<std::int32_t> tids_;
};

}  // namespace

std::unique_ptr<ProcessInfo> makeProcfsProcessInfo(ProcfsOptions options) {
  return std::make_unique<ProcfsProcessInfo>(std::move(options));
}

std::unique_ptr<ProcessInfo> makeProcfsProcessInfo(std::string procRoot) {
  ProcfsOptions options;
  options.procRoot = std::move(procRoot);
  return makeProcfsProcessInfo(std::move(options));
}

std::size_t keptProcessCount(const ProcessInfo& info) {
  const auto* procfs = dynamic_cast<const ProcfsProcessInfo*>(&info);
  return procfs ? procfs->keptCount() : 0;
}

std::size_t keptProcessLimit(const ProcessInfo& info) {
  const auto* procfs = dynamic_cast<const ProcfsProcessInfo*>(&info);
  return procfs ? procfs->keptLimit() : 0;
}

}  // namespace tessary::platform::linux_os
