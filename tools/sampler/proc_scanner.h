#pragma once
// Reads every process's activity since the previous scan: its CPU time in nanoseconds over all
// of its threads, and how often its threads were put on a CPU (its wake-ups), also over all
// threads. A worker thread's wake-ups count exactly like the main thread's.
//
// Per process and scan: `stat` (for the name and the start time that tells a reused pid from
// the process that had it), then the process's CPU-time clock, which the kernel sums over all
// threads, dead ones included, in one call without a descriptor. Only when that clock moved
// were any of its threads on a CPU, so only then are the threads' `schedstat` files read; an
// idle process costs the `stat` read and one clock call.
//
// Descriptors: at most `keptDescriptors` `stat` files stay open between scans (a kept one is
// read again with one pread, and reads as gone once its process has ended, so a reused pid is
// never read through it); every other file is opened, read and closed. The count does not
// grow with the number of processes, so every process is covered whatever the descriptor
// limit.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "system/procfs_read.h"
#include "system/unique_fd.h"

namespace tessary::sampler {

struct ProcessActivity {
  std::int32_t pid = 0;
  std::string name;    // the kernel's short command name, as bytes
  bool isNew = false;  // not seen by the previous scan: the figures count from its start
  std::uint64_t cpuNanoseconds = 0;
  std::uint64_t wakeups = 0;
};

// The whole-process CPU time of `pid` in nanoseconds; nothing once the process is gone.
using CpuClock = std::function<std::optional<std::uint64_t>(std::int32_t pid)>;
// The kernel's per-process CPU-time clock (clock_getcpuclockid).
std::optional<std::uint64_t> processCpuNanoseconds(std::int32_t pid);

struct ScannerOptions {
  std::string procRoot = "/proc";
  std::size_t keptDescriptors = 4096;
  CpuClock cpuClock = processCpuNanoseconds;
};

class ProcScanner {
 public:
  explicit ProcScanner(ScannerOptions options = {});
  ProcScanner(const ProcScanner&) = delete;
  ProcScanner& operator=(const ProcScanner&) = delete;

  // Every process listed now that could be read, with its activity since the previous scan.
  std::vector<ProcessActivity> scan();

  // `stat` descriptors kept open now.
  std::size_t keptDescriptors() const { return kept_; }

 private:
  struct Entry {
    system::UniqueFd stat;
    std::uint64_t startTicks = 0;
    std::uint64_t cpuNanoseconds = 0;
    // Times put on a CPU, by thread id, as last read.
    std::vector<std::pair<std::int32_t, std::uint64_t>> threads;
    std::uint64_t generation = 0;  // 0: no instance known yet
  };

  std::optional<system::StatFields> readStat(std::int32_t pid, Entry& entry);
  // The wake-ups of `pid`'s threads since `entry` last saw them; updates `entry.threads`.
  std::uint64_t wakeupsSince(std::int32_t pid, std::uint64_t threadCount, Entry& entry);
  void dropDescriptor(Entry& entry);

  ScannerOptions options_;
  system::ProcfsRoot root_;
  std::size_t keptLimit_;
  std::size_t kept_ = 0;
  std::uint64_t generation_ = 0;
  std::unordered_map<std::int32_t, Entry> entries_;
  std::vector<std::int32_t> listed_;
  std::vector<std::int32_t> tids_;
  std::vector<std::pair<std::int32_t, std::uint64_t>> threadsNow_;
  std::string buffer_;
};

}  // namespace tessary::sampler
