#pragma once
// Parsers for the procfs texts the process accounting reads. Pure functions on the text, so
// that fixture text reaches every malformed case; none of them throws.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::platform::linux_os {

struct StatFields {
  std::string comm;  // between the first "(" and the last ")": a name may hold ")" itself
  std::uint64_t userTicks = 0;
  std::uint64_t systemTicks = 0;
  std::uint64_t startTicks = 0;  // since boot
  std::uint64_t startStack = 0;  // field 28; 0 for kernel threads, or when the text stops before it
};
// `/proc/<pid>/stat`; nothing when the text is cut short before field 22 or a field read is
// not a number.
std::optional<StatFields> parseStat(std::string_view text);

// Changes when the process starts another program or renames itself: its command name and
// the address its stack began at, which every exec lays out afresh (at a random place where
// address-space randomisation is on, as it is by default), so even an exec of the same
// program moves it. Read from `stat`, which every sample reads anyway.
std::uint64_t programMark(const StatFields& stat);

struct StatusFields {
  std::optional<std::uint32_t> effectiveUid;  // second figure of the "Uid:" line
  // Private resident memory plus swapped-out memory, bytes; lines that are missing (kernel
  // threads, zombies) count 0.
  std::uint64_t footprintBytes = 0;
};
StatusFields parseStatus(std::string_view text);

// `/proc/<pid>/statm`: resident minus shared pages, which is exactly the private resident
// memory of `status`'s "RssAnon:" line, in bytes; nothing when the text is malformed.
std::optional<std::uint64_t> parseStatmPrivateBytes(std::string_view text, std::uint64_t pageBytes);

// `/proc/meminfo`: whether the machine has any swap configured ("SwapTotal:" above 0).
bool parseSwapConfigured(std::string_view text);

struct IoFields {
  std::uint64_t readBytes = 0;
  std::uint64_t writeBytes = 0;
};
// `/proc/<pid>/io`: the bytes that reached the storage layer; nothing without both lines.
std::optional<IoFields> parseIo(std::string_view text);

// The kernel's own command names are cut to this many bytes; only kernel threads show longer
// ones in `stat` (up to 63 bytes).
constexpr std::size_t kernelCommBytes = 15;

// `name` cut to at most `maxBytes`, never inside a UTF-8 sequence (ill-formed bytes are cut
// where the limit falls).
std::string cutOnCharacterBoundary(std::string_view name, std::size_t maxBytes);

// The name a user wants to see: the base name of the first command-line argument where it
// extends a command name the kernel cut to its 15 bytes; otherwise empty (use `comm`).
std::string fullNameExtendingComm(std::string_view cmdline, std::string_view comm);

}  // namespace tessary::platform::linux_os
