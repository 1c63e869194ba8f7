#pragma once
// Reads of procfs files into the typed fields of procfs_parse.h: through a process's
// directory opened once, or through a descriptor kept open and read again from offset 0.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "system/file_read.h"
#include "system/procfs_parse.h"
#include "system/unique_fd.h"

namespace tessary::system {

// The most of `cmdline` a process name needs: its first argument, a path (4,096 bytes with
// its NUL at most). A process can make its command line as large as it likes; no more of it
// is read.
inline constexpr std::size_t commandLineNameBytes = 4096;

// Typed reads through a descriptor of that file, from offset 0 into `buffer` (kept by the
// caller, so that a warm read allocates nothing). `malformed` when the text does not parse.
Result<StatFields, ReadError> readStat(int fd, std::string& buffer);
Result<StatusFields, ReadError> readStatus(int fd, std::string& buffer);
Result<StatmFields, ReadError> readStatm(int fd, std::string& buffer);
Result<IoFields, ReadError> readIo(int fd, std::string& buffer);
Result<SchedstatFields, ReadError> readSchedstat(int fd, std::string& buffer);

// The numbered entries of a directory (processes in /proc, descriptors in /proc/<pid>/fd), in
// the directory's order, read from its start into `numbers`.
Result<void, ReadError> listNumberedEntries(int directory, std::vector<std::int32_t>& numbers);

// One process's `/proc/<pid>` directory, opened once. Every file opened through it belongs to
// the process that had the pid at the open: once that process has ended, opens through it
// fail even when another process has the pid by then.
class ProcessDirectory {
 public:
  ProcessDirectory() = default;  // none: every read fails
  explicit ProcessDirectory(UniqueFd fd) : fd_(std::move(fd)) {}
  static Result<ProcessDirectory, ReadError> open(std::int32_t pid, const std::string& procRoot = "/proc");

  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

  // The process's effective uid now: procfs gives it as the owner of the directory, also for
  // a process that is no longer dumpable (whose files then show root as their owner).
  Result<std::uint32_t, ReadError> owner() const;

  Result<UniqueFd, ReadError> openFile(const char* name) const;
  Result<std::string, ReadError> read(const char* name, std::size_t maxBytes = wholeFileBytes) const;

  Result<StatFields, ReadError> stat() const;
  Result<StatusFields, ReadError> status() const;
  Result<StatmFields, ReadError> statm() const;
  Result<IoFields, ReadError> io() const;
  Result<std::string, ReadError> comm() const;
  // Bounded: at most `maxBytes` of the file are read, in one system call.
  Result<CommandLine, ReadError> cmdline(std::size_t maxBytes = commandLineNameBytes) const;
  // `malformed` when the descriptor is no DRM client.
  Result<DrmClientUsage, ReadError> drmFdinfo(std::int32_t descriptor) const;
  // The process's open descriptors.
  Result<std::vector<std::int32_t>, ReadError> descriptors() const;
  // The executable's absolute path (`exe`), without the mark the kernel appends once the file
  // was removed or replaced, unless a file of the marked name exists. `gone` for a process
  // with none (a kernel thread, a zombie).
  Result<std::string, ReadError> executablePath() const;

 private:
  UniqueFd fd_;
};

// The owner of process `pid` as ProcessDirectory::owner() gives it, in one system call.
Result<std::uint32_t, ReadError> processOwner(std::int32_t pid, const std::string& procRoot = "/proc");

// The procfs mount, opened once: the processes it lists and their directories and files.
class ProcfsRoot {
 public:
  explicit ProcfsRoot(const std::string& path = "/proc");

  explicit operator bool() const { return static_cast<bool>(fd_); }

  // The pids listed now (the directory's numbered entries but 0), into `pids`.
  Result<void, ReadError> listProcesses(std::vector<std::int32_t>& pids);
  // The directory's link count: on Linux a fixed number plus every process the kernel
  // counts, in any pid namespace. One call, where a listing costs one per 32 KiB of entries.
  Result<std::uint64_t, ReadError> linkCount() const;
  Result<ProcessDirectory, ReadError> process(std::int32_t pid) const;
  // "<pid>/<name>" opened in one call, for a caller that keeps the file and not the directory.
  Result<UniqueFd, ReadError> openProcessFile(std::int32_t pid, const char* name) const;
  // Whether the machine has swap configured, from `meminfo`.
  Result<bool, ReadError> swapConfigured() const;
  // One of the files about the whole machine ("stat", "meminfo", ...), whole.
  Result<std::string, ReadError> read(const char* name) const;

 private:
  UniqueFd fd_;
};

}  // namespace tessary::system
