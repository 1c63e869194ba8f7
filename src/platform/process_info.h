#pragma once
// The OS's process accounting, in the shapes the counters logic reads: the process list, one
// usage record per process, the 136-byte BSD-info record (a 32-byte registered name that may
// lack a NUL, the 16-byte command name, the effective uid), the executable path, and the
// task power record that holds GPU time behind a task name port that must be given back.
//
// Results follow the system calls they stand for: counts and byte counts, 0 for success,
// KERN-style codes. A process that is gone or may not be inspected fails its call; the logic
// then leaves it out or leaves a field absent.
//
// Every call about a pid after its usage record reads the same process instance as that
// record: if the pid has since been given to another process, the call fails rather than
// answer for the newcomer.
//
// No call here waits on the process itself: where the OS keeps a process's longer name only
// in that process's memory, the registered name is left empty and ProcessNameReader
// (process_name_reader.h) reads it, away from the sample.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tessary::platform {

// The fields of the usage record that the logic reads. Handed in zero-filled.
struct RusageInfo {
  std::uint64_t ri_proc_start_abstime = 0;  // ticks of the process-accounting clock
  std::uint64_t ri_user_time = 0;           // ticks
  std::uint64_t ri_system_time = 0;         // ticks
  std::uint64_t ri_phys_footprint = 0;      // bytes
  std::uint64_t ri_diskio_bytesread = 0;    // bytes since start
  std::uint64_t ri_diskio_byteswritten = 0;
  // False when the system refuses the disk figures for a process it otherwise reports; the
  // process is still listed, with its disk total absent.
  bool ri_diskio_readable = true;
  // Read together with the figures above, so that nothing that decides what a requester sees
  // is older than the sample: the effective user id now, and a mark that changes whenever the
  // process starts another program or renames itself (what was learnt about it is stale then).
  std::uint32_t ownerUserID = 0;
  std::uint64_t programMark = 0;
};

// The platform's account ranges: ids below the first ordinary user id belong to the system's
// own accounts, and so does the overflow id that stands for an unmapped user ("nobody").
struct AccountRanges {
  static constexpr std::uint32_t firstOrdinaryUserID = 1000;
  static constexpr std::uint32_t overflowUserID = 65534;
  static constexpr bool isSystemAccount(std::uint32_t userID) {
    return userID < firstOrdinaryUserID || userID == overflowUserID;
  }
  // The visibility rule of every reply that names processes: those of the system's own
  // accounts are visible to every requester, all others only to their owner (root included:
  // the superuser gets no wider view than anyone else).
  static constexpr bool visibleTo(std::uint32_t ownerUserID, std::uint32_t requesterUserID) {
    return isSystemAccount(ownerUserID) || ownerUserID == requesterUserID;
  }
};

// The BSD-info record, laid out byte for byte as the OS hands it over.
struct ProcBsdInfo {
  static constexpr int flavor = 3;
  std::uint32_t pbi_flags = 0;
  std::uint32_t pbi_status = 0;
  std::uint32_t pbi_xstatus = 0;
  std::uint32_t pbi_pid = 0;
  std::uint32_t pbi_ppid = 0;
  std::uint32_t pbi_uid = 0;  // effective user id
  std::uint32_t pbi_gid = 0;
  std::uint32_t pbi_ruid = 0;
  std::uint32_t pbi_rgid = 0;
  std::uint32_t pbi_svuid = 0;
  std::uint32_t pbi_svgid = 0;
  std::uint32_t rfu_1 = 0;
  std::array<char, 16> pbi_comm{};  // command name, NUL-padded (all 16 bytes may be used)
  std::array<char, 32> pbi_name{};  // registered name, NUL-padded, empty if none; may lack a NUL
  std::uint32_t pbi_nfiles = 0;
  std::uint32_t pbi_pgid = 0;
  std::uint32_t pbi_pjobc = 0;
  std::uint32_t e_tdev = 0;
  std::uint32_t e_tpgid = 0;
  std::int32_t pbi_nice = 0;
  std::uint64_t pbi_start_tvsec = 0;
  std::uint64_t pbi_start_tvusec = 0;
};
static_assert(sizeof(ProcBsdInfo) == 136, "the BSD-info record is 136 bytes");

// The task power record: 24 32-bit words; GPU time in nanoseconds lies in words 12 and 13.
struct TaskPowerInfoV2 {
  static constexpr int flavor = 26;
  static constexpr std::uint32_t wordCount = 24;
  static constexpr std::uint32_t gpuWordsNeeded = 14;
  std::array<std::uint32_t, wordCount> words{};

  std::uint64_t taskGpuUtilisation() const { return std::uint64_t{words[12]} | (std::uint64_t{words[13]} << 32); }
  void setTaskGpuUtilisation(std::uint64_t nanoseconds) {
    words[12] = static_cast<std::uint32_t>(nanoseconds);
    words[13] = static_cast<std::uint32_t>(nanoseconds >> 32);
  }
};

using TaskNamePort = std::uint32_t;  // 0 is the null port
constexpr int kernSuccess = 0;
constexpr std::size_t maximumPathBytes = 4096;

// Called once per process of a pass, with its id and usage record.
using ProcessVisitor = std::function<void(std::int32_t pid, const RusageInfo& usage)>;

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;

  // One pass over every process: `visit` gets each one once, with the record pidRusage would
  // give, and calls about that pid made from inside `visit` read the same instance. A source
  // that reads every process at once hands each over as soon as its figures are whole, so that
  // no list of all of them is held; the order is the source's own. The default lists the ids
  // and asks for each record; a process gone in between is left out.
  virtual void forEachProcess(const ProcessVisitor& visit);

  // With a null buffer (size 0): the number of processes now. With a buffer: fills it with
  // process ids and returns how many it wrote (possibly more than fit). 0 or less on failure.
  virtual int listAllPids(std::int32_t* buffer, int bufferBytes) = 0;

  // 0 on success; the record is handed in zero-filled.
  virtual int pidRusage(std::int32_t pid, RusageInfo& info) = 0;

  // Bytes filled: sizeof(ProcBsdInfo) on success.
  virtual int pidBsdInfo(std::int32_t pid, ProcBsdInfo& info) = 0;

  // Writes the executable's absolute path, NUL-terminated, into a zero-filled buffer; returns
  // a value above 0 on success.
  virtual int pidPath(std::int32_t pid, char* buffer, std::uint32_t bufferBytes) = 0;

  // The process's task name port; success is kernSuccess together with a port other than 0.
  virtual int taskNameForPid(std::int32_t pid, TaskNamePort& port) = 0;

  // Fills the zero-filled record; `wordCount` goes in as the record's size in words and comes
  // out as the number of words filled.
  virtual int taskPowerInfo(TaskNamePort port, TaskPowerInfoV2& info, std::uint32_t& wordCount) = 0;

  // Gives a port back; the result is not looked at.
  virtual int portDeallocate(TaskNamePort port) = 0;
};

}  // namespace tessary::platform
