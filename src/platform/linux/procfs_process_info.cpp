#include "platform/linux/procfs_process_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/linux/drm_fdinfo_parse.h"
#include "platform/linux/procfs_parse.h"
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

enum class ReadResult { ok, gone, failed };

// The whole file through `fd` from offset 0; a seq_file is regenerated on every such read.
ReadResult readWhole(int fd, std::string& text) {
  if (text.size() < 4096) text.resize(4096);
  for (;;) {
    const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == ESRCH ? ReadResult::gone : ReadResult::failed;
    }
    if (static_cast<std::size_t>(got) < text.size() || text.size() >= (1u << 20)) {
      text.resize(static_cast<std::size_t>(got));
      return ReadResult::ok;
    }
    text.resize(text.size() * 2);
  }
}

// One process instance: its `/proc/<pid>` directory, through which every other file of the
// instance is opened (once the process is gone, or its pid belongs to another, nothing
// opens through it), the descriptors read at every sample, and what is known about them.
struct Entry {
  Descriptor directory, stat, memory, io;
  bool memoryFromStatus = false;  // else statm
  bool ioRefused = false;
  std::optional<std::uint64_t> startTicks;  // known once `stat` was read through this entry
  std::unordered_map<int, bool> descriptorIsDrm;
};

class ProcfsProcessInfo final : public ProcessInfo {
 public:
  explicit ProcfsProcessInfo(ProcfsOptions options) : options_(std::move(options)) {
    root_ = Descriptor(::open(options_.procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    gpuPresent_ = anyDrmDevice(options_.driDirectory);
    keptLimit_ = options_.keptProcesses != 0 ? options_.keptProcesses : keptLimitFromDescriptorLimit();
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
      const ReadResult result = readUsage(*entry, info);
      if (result == ReadResult::ok) return 0;
      // A kept descriptor of an ended process: the pid may now name a new one, read it afresh.
      const bool wasKept = entry != &transient_;
      if (wasKept) {
        entries_.erase(pid);
      } else {
        dropTransient();
      }
      if (result != ReadResult::gone || !wasKept) return -1;
    }
    return -1;
  }

  int pidBsdInfo(std::int32_t pid, ProcBsdInfo& info) override {
    std::lock_guard guard(mutex_);
    const Entry* instance = instanceFor(pid);
    if (instance == nullptr) return 0;
    // Opened afresh through the instance's directory: if the pid now names another process,
    // the open fails instead of describing the newcomer.
    std::string statText;
    if (!readAt(instance->directory, "stat", statText)) return 0;
    const std::optional<linux_os::StatFields> stat = linux_os::parseStat(statText);
    if (!stat || (instance->startTicks && *instance->startTicks != stat->startTicks)) return 0;
    // The directory's owner is the effective uid now, also for a process that is no longer
    // dumpable after a change of user (its files then show root as their owner).
    struct stat directory {};
    if (::fstat(instance->directory.get(), &directory) != 0) return 0;
    std::string name;
    if (stat->comm.size() > linux_os::kernelCommBytes) {
      name = stat->comm;  // a kernel thread's whole name
    } else {
      std::string cmdline;
      (void)readAt(instance->directory, "cmdline", cmdline);  // once per process instance: the cache asks once
      name = linux_os::fullNameExtendingComm(cmdline, stat->comm);
    }
    name = linux_os::cutOnCharacterBoundary(name, registeredNameBytes);
    const std::string comm = linux_os::cutOnCharacterBoundary(stat->comm, linux_os::kernelCommBytes);
    info.pbi_pid = static_cast<std::uint32_t>(pid);
    info.pbi_uid = directory.st_uid;
    std::memcpy(info.pbi_comm.data(), comm.data(), comm.size());
    std::memcpy(info.pbi_name.data(), name.data(), name.size());
    return static_cast<int>(sizeof(ProcBsdInfo));
  }

  int pidPath(std::int32_t pid, char* buffer, std::uint32_t bufferBytes) override {
    if (bufferBytes == 0) return 0;
    std::lock_guard guard(mutex_);
    const Entry* instance = instanceFor(pid);
    if (instance == nullptr) return 0;
    ssize_t length = ::readlinkat(instance->directory.get(), "exe", buffer, bufferBytes - 1);
    if (length <= 0) return 0;
    buffer[length] = '\0';
    // The kernel marks an executable that was removed or replaced since the exec; the name
    // the user knows is the one without the mark.
    constexpr std::string_view deletedMark = " (deleted)";
    const std::string_view path(buffer, static_cast<std::size_t>(length));
    struct stat file {};
    if (path.size() > deletedMark.size() && path.substr(path.size() - deletedMark.size()) == deletedMark &&
        ::lstat(buffer, &file) != 0) {
      length -= static_cast<ssize_t>(deletedMark.size());
      buffer[length] = '\0';
    }
    return static_cast<int>(length);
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
  static bool anyDrmDevice(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name.rfind("card", 0) == 0 || name.rfind("renderD", 0) == 0) found = true;
    }
    ::closedir(dir);
    return found;
  }

  // What the descriptor limit leaves after the reserve, as it stands: the daemon raises it
  // to its hard maximum at start, before this is made.
  static std::size_t keptLimitFromDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) limit.rlim_cur = static_cast<rlim_t>(1) << 20;  // the kernel's own ceiling
    if (limit.rlim_cur <= reservedDescriptors) return 0;
    return (static_cast<std::size_t>(limit.rlim_cur) - reservedDescriptors) / descriptorsPerProcess;
  }

  // Swapped-out memory is part of the footprint, but only `status` shows it, at three to
  // four times the cost of `statm`; without swap the two give the same figure.
  bool swapConfigured() const {
    std::string text;
    const Descriptor fd(root_ ? ::openat(root_.get(), "meminfo", O_RDONLY | O_CLOEXEC) : -1);
    return fd && readWhole(fd.get(), text) == ReadResult::ok && linux_os::parseSwapConfigured(text);
  }

  bool listDirectory() {
    listed_.clear();
    if (!root_ || ::lseek(root_.get(), 0, SEEK_SET) != 0) return false;
    alignas(8) char buffer[32 * 1024];
    for (;;) {
      const long got = ::syscall(SYS_getdents64, root_.get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (got == 0) break;
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        std::int32_t pid = 0;
        const char* end = name + std::strlen(name);
        const auto [stop, error] = std::from_chars(name, end, pid);
        if (error == std::errc() && stop == end && pid > 0) listed_.push_back(pid);
      }
    }
    return true;
  }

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

  static Descriptor openAt(const Descriptor& directory, const char* name) {
    return Descriptor(::openat(directory.get(), name, O_RDONLY | O_CLOEXEC));
  }

  Descriptor openDirectory(std::int32_t pid) const {
    if (!root_) return Descriptor();
    char name[16];
    const auto [end, error] = std::to_chars(name, name + sizeof name - 1, pid);
    if (error != std::errc()) return Descriptor();
    *end = '\0';
    return Descriptor(::openat(root_.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  bool openEntry(std::int32_t pid, Entry& entry) const {
    entry.directory = openDirectory(pid);
    if (!entry.directory) return false;
    entry.stat = openAt(entry.directory, "stat");
    if (!entry.stat || !openMemory(entry)) return false;
    entry.io = openAt(entry.directory, "io");
    entry.ioRefused = !entry.io;
    return true;
  }

  bool openMemory(Entry& entry) const {
    entry.memoryFromStatus = swapConfigured_;
    entry.memory = openAt(entry.directory, swapConfigured_ ? "status" : "statm");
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

  ReadResult readUsage(Entry& entry, RusageInfo& info) {
    // The owner first: should the process end right after, the reads below fail, so an
    // owner read from a process already gone (shown as root) never reaches a sample.
    struct stat directory {};
    if (::fstat(entry.directory.get(), &directory) != 0) return ReadResult::failed;
    ReadResult result = readWhole(entry.stat.get(), scratch_);
    if (result != ReadResult::ok) return result;
    const std::optional<linux_os::StatFields> stat = linux_os::parseStat(scratch_);
    if (!stat) return ReadResult::failed;
    if (entry.memoryFromStatus != swapConfigured_ && !openMemory(entry)) return ReadResult::gone;
    result = readWhole(entry.memory.get(), scratch_);
    if (result != ReadResult::ok) return result;
    if (entry.memoryFromStatus) {
      info.ri_phys_footprint = linux_os::parseStatus(scratch_).footprintBytes;
    } else {
      const std::optional<std::uint64_t> privateBytes = linux_os::parseStatmPrivateBytes(scratch_, pageBytes_);
      if (!privateBytes) return ReadResult::failed;
      info.ri_phys_footprint = *privateBytes;
    }
    info.ri_proc_start_abstime = stat->startTicks;
    info.ri_user_time = stat->userTicks;
    info.ri_system_time = stat->systemTicks;
    info.ownerUserID = directory.st_uid;
    info.programMark = linux_os::programMark(*stat);
    entry.startTicks = stat->startTicks;
    // Disk figures can be refused even to the superuser; the process stays, the figure goes.
    info.ri_diskio_readable = false;
    if (!entry.ioRefused) {
      result = readWhole(entry.io.get(), scratch_);
      if (result == ReadResult::gone) return result;
      if (result == ReadResult::failed) entry.ioRefused = true;  // refused once, refused for good
      const std::optional<linux_os::IoFields> io = result == ReadResult::ok ? linux_os::parseIo(scratch_) : std::nullopt;
      if (io) {
        info.ri_diskio_bytesread = io->readBytes;
        info.ri_diskio_byteswritten = io->writeBytes;
        info.ri_diskio_readable = true;
      }
    }
    return ReadResult::ok;
  }

  // A file of the instance, opened through its directory, read and closed.
  static bool readAt(const Descriptor& directory, const char* name, std::string& text) {
    const Descriptor fd = openAt(directory, name);
    return fd && readWhole(fd.get(), text) == ReadResult::ok;
  }

  // GPU nanoseconds over the DRM clients that `pid` holds descriptors of; nothing without one.
  std::optional<std::uint64_t> gpuTime(std::int32_t pid) {
    Entry* instance = instanceFor(pid);
    if (instance == nullptr) return std::nullopt;
    const Descriptor dirFd(::openat(instance->directory.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return std::nullopt;
    std::unordered_map<int, bool> known = std::move(instance->descriptorIsDrm);
    std::unordered_map<int, bool> now;
    linux_os::ProcessGpuTime total;
    alignas(8) char buffer[8 * 1024];
    for (;;) {
      const long got = ::syscall(SYS_getdents64, dirFd.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const auto* item = reinterpret_cast<const dirent64*>(buffer + at);
        at += item->d_reclen;
        int fd = -1;
        const char* end = item->d_name + std::strlen(item->d_name);
        if (std::from_chars(item->d_name, end, fd).ec != std::errc() || fd < 0) continue;
        bool isDrm = false;
        if (const auto cached = known.find(fd); cached != known.end()) {
          isDrm = cached->second;  // the type is checked once per descriptor
        } else {
          struct stat target {};
          isDrm = ::fstatat(dirFd.get(), item->d_name, &target, 0) == 0 && S_ISCHR(target.st_mode) &&
                  major(target.st_rdev) == drmMajor;
        }
        now[fd] = isDrm;
        if (!isDrm) continue;
        std::string text;
        const std::string fdinfo = std::string("fdinfo/") + item->d_name;
        if (readAt(instance->directory, fdinfo.c_str(), text)) {
          if (const std::optional<linux_os::ClientUsage> client = linux_os::parseFdinfo(text)) total.add(*client);
        }
      }
    }
    instance->descriptorIsDrm = std::move(now);
    if (!total.hasClient()) return std::nullopt;
    return total.nanoseconds();
  }

  const ProcfsOptions options_;
  Descriptor root_;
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
