#pragma once
// A typed parser for each procfs file the tree reads. Pure functions on the text, so that
// fixture text reaches every malformed case; none of them throws. A parser gives nothing
// where the text cannot be what the kernel writes; a field the kernel may leave out is an
// optional of its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tessary::system {

// `/proc/<pid>/stat`.
struct StatFields {
  std::string comm;  // between the first "(" and the last ")": a name may hold ")" itself
  std::uint64_t userTicks = 0;
  std::uint64_t systemTicks = 0;
  std::uint64_t startTicks = 0;  // since boot
  std::uint64_t startStack = 0;  // field 28; 0 for kernel threads, or when the text stops before it
  std::uint64_t threads = 0;     // field 20
  char state = '?';              // field 3: R running, S sleeping, D in an uninterruptible wait, Z zombie, ...
  std::int32_t parentPid = 0;    // field 4; 0 for the first process and kthreadd
};
// Nothing when the text is cut short before field 22 or a field read is not a number.
std::optional<StatFields> parseStat(std::string_view text);

// Changes when the process starts another program or renames itself: its command name and
// the address its stack began at, which every exec lays out afresh (at a random place where
// address-space randomisation is on, as it is by default), so even an exec of the same
// program moves it. Read from `stat`, which every sample reads anyway.
std::uint64_t programMark(const StatFields& stat);

// `/proc/<pid>/status`: each line on its own, absent when missing or malformed.
struct StatusFields {
  std::optional<std::array<std::uint32_t, 4>> uids;  // "Uid:": real, effective, saved, filesystem
  std::optional<std::array<std::uint32_t, 4>> gids;  // "Gid:", in the same order
  std::optional<std::int32_t> parentPid;             // "PPid:"
  std::optional<std::int64_t> tracerPid;             // "TracerPid:", 0 when nothing traces it
  std::optional<bool> kernelThread;                  // "Kthread:", Linux 6.0 and later
  // Private resident memory plus swapped-out memory, bytes; lines that are missing (kernel
  // threads, zombies) count 0.
  std::uint64_t footprintBytes = 0;

  std::optional<std::uint32_t> effectiveUid() const { return uids ? std::optional((*uids)[1]) : std::nullopt; }
};
StatusFields parseStatus(std::string_view text);

// Whether the process is a kernel thread: its "Kthread:" line where the kernel writes one,
// else kthreadd itself (pid 2) or one of its children.
bool isKernelThread(const StatusFields& status, std::int32_t pid);

// `/proc/<pid>/statm`, in pages.
struct StatmFields {
  std::uint64_t sizePages = 0;
  std::uint64_t residentPages = 0;
  std::uint64_t sharedPages = 0;
  // Resident minus shared pages, which is exactly the private resident memory of `status`'s
  // "RssAnon:" line, in bytes.
  std::uint64_t privateBytes(std::uint64_t pageBytes) const;
};
// Nothing without the first three figures.
std::optional<StatmFields> parseStatm(std::string_view text);

// `/proc/<pid>/io`: the bytes that reached the storage layer; nothing without both lines.
struct IoFields {
  std::uint64_t readBytes = 0;
  std::uint64_t writeBytes = 0;
};
std::optional<IoFields> parseIo(std::string_view text);

// `/proc/<pid>/schedstat` (of a process, its main thread): nothing without the three figures.
struct SchedstatFields {
  std::uint64_t runNanoseconds = 0;   // on a CPU
  std::uint64_t waitNanoseconds = 0;  // runnable, waiting for one
  std::uint64_t timeslices = 0;       // times put on a CPU
};
std::optional<SchedstatFields> parseSchedstat(std::string_view text);

// `/proc/meminfo`: whether the machine has any swap configured ("SwapTotal:" above 0).
bool parseSwapConfigured(std::string_view text);

// `/proc/<pid>/comm`: the command name without the newline the kernel ends it with.
std::string_view parseComm(std::string_view text);

// The kernel's own command names are cut to this many bytes; only kernel threads show longer
// ones in `stat` (up to 63 bytes).
constexpr std::size_t kernelCommBytes = 15;

// `/proc/<pid>/cmdline`, or as much of it as was read: the arguments, each ended by a NUL.
struct CommandLine {
  std::string bytes;
  bool whole = false;  // the file held nothing beyond `bytes`
};
// The first argument; the whole text where it holds no NUL (a process that rewrote its
// arguments), and nothing where the read stopped inside it.
std::optional<std::string_view> firstArgument(const CommandLine& cmdline);

// The name a user wants to see: the base name of the first command-line argument where it
// extends a command name the kernel cut to its 15 bytes; otherwise empty (use `comm`).
std::string fullNameExtendingComm(std::string_view firstArgument, std::string_view comm);

// `name` cut to at most `maxBytes`, never inside a UTF-8 sequence (ill-formed bytes are cut
// where the limit falls).
std::string cutOnCharacterBoundary(std::string_view name, std::size_t maxBytes);

// `/proc/<pid>/fdinfo/<fd>` of a DRM client: every "drm-engine-<name>:" line carries the
// nanoseconds that the client's work has run on that engine.
struct DrmClientUsage {
  std::uint64_t clientId = 0;
  std::uint64_t engineNanoseconds = 0;  // summed over engines
};
// Nothing when the text has no "drm-client-id:" line, i.e. is not a DRM client's fdinfo.
std::optional<DrmClientUsage> parseDrmFdinfo(std::string_view text);

// Sums the DRM clients of one process. Several descriptors may share one client (a
// duplicated or inherited descriptor), so each client id counts once.
class ProcessGpuTime {
 public:
  void add(const DrmClientUsage& client);
  bool hasClient() const { return !seen_.empty(); }
  std::uint64_t nanoseconds() const { return total_; }

 private:
  std::set<std::uint64_t> seen_;
  std::uint64_t total_ = 0;
};

}  // namespace tessary::system
