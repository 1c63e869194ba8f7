// The procfs parsers, each on the same text. Besides not crashing: a command name lies inside
// the text; memory and byte figures never wrap around, so a sum is at least each of its parts
// (each part read from its own line alone) and a page count in bytes at least the count.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "system/procfs_parse.h"

using namespace tessary::system;

namespace {

constexpr std::uint64_t pageBytes = 4096;

// The first line that begins with `key`, as a text of its own; empty when there is none.
std::string_view firstLine(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.substr(0, key.size()) == key) return line;
    at = end + 1;
  }
  return {};
}

void checkStatus(std::string_view text) {
  const StatusFields status = parseStatus(text);
  const std::uint64_t anonymous = parseStatus(firstLine(text, "RssAnon:")).footprintBytes;
  const std::uint64_t swapped = parseStatus(firstLine(text, "VmSwap:")).footprintBytes;
  if (status.footprintBytes < std::max(anonymous, swapped)) std::abort();
  if (anonymous + swapped >= anonymous && status.footprintBytes != anonymous + swapped) std::abort();
  if (status.effectiveUid() != parseStatus(firstLine(text, "Uid:")).effectiveUid()) std::abort();
}

void checkStatm(std::string_view text) {
  const std::optional<StatmFields> statm = parseStatm(text);
  if (!statm) return;
  const std::uint64_t bytes = statm->privateBytes(pageBytes);
  const std::uint64_t pages = statm->privateBytes(1);
  if (bytes < pages) std::abort();
  if (pages <= UINT64_MAX / pageBytes && bytes != pages * pageBytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto stat = parseStat(text)) {
    if (stat->comm.size() + 2 > size || text.find(stat->comm) == std::string_view::npos) std::abort();
  }
  checkStatus(text);
  checkStatm(text);
  (void)parseSwapConfigured(text);
  if (const auto io = parseIo(text)) {
    const std::string_view readLine = firstLine(text, "read_bytes:");
    if (readLine.empty() || firstLine(text, "write_bytes:").empty()) std::abort();
  }
  // The text split at its first NUL: a first argument before it, a command name after.
  const std::size_t split = std::min(text.find('\0'), size);
  const std::string_view comm = text.substr(std::min(split + 1, size));
  const std::string full = fullNameExtendingComm(text.substr(0, split), comm);
  if (!full.empty() &&
      (full.size() <= comm.size() || full.compare(0, comm.size(), comm) != 0 || full.find('/') != std::string::npos)) {
    std::abort();
  }
  return 0;
}
