#pragma once
// Reads every process's CPU time and scheduling count from procfs. The descriptors of
// /proc/<pid>/stat and /proc/<pid>/schedstat stay open between scans and are read again
// with pread from offset 0: that is two system calls per process per scan instead of six.
// A kept descriptor of a process that has ended reads as gone (ESRCH), so a reused pid is
// never read through it; the entry is then opened afresh.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "system/procfs_read.h"
#include "system/unique_fd.h"

namespace tessary::sampler {

struct ProcessTimes {
  std::int32_t pid = 0;
  std::string name;                  // the kernel's short command name, as bytes
  std::uint64_t cpuTicks = 0;        // user + system time of the whole process, clock ticks
  std::uint64_t timesScheduled = 0;  // times the main thread was put on a CPU
  bool isNew = false;                // not seen by the previous scan
  // Since the previous scan; for a new process, since it started.
  std::uint64_t cpuTicksDelta = 0;
  std::uint64_t timesScheduledDelta = 0;
};

class ProcScanner {
 public:
  // `keptLimit` bounds the processes whose descriptors stay open (and so does the descriptor
  // limit, raised to its hard maximum here); beyond it, files are opened and closed on every
  // scan.
  explicit ProcScanner(const std::string& procRoot = "/proc", std::size_t keptLimit = 16384);
  ~ProcScanner();
  ProcScanner(const ProcScanner&) = delete;
  ProcScanner& operator=(const ProcScanner&) = delete;

  std::vector<ProcessTimes> scan();

 private:
  struct Entry {
    system::UniqueFd statFd;
    system::UniqueFd schedstatFd;
    std::uint64_t generation = 0;
    std::uint64_t lastCpuTicks = 0;
    std::uint64_t lastTimesScheduled = 0;
  };
  bool read(std::int32_t pid, Entry& entry, ProcessTimes& times, bool keep);
  void close(Entry& entry);

  system::ProcfsRoot root_;
  std::size_t keptLimit_;
  std::size_t kept_ = 0;
  std::uint64_t generation_ = 0;
  std::unordered_map<std::int32_t, Entry> entries_;
  std::vector<std::int32_t> listed_;
  std::string buffer_;
};

}  // namespace tessary::sampler
