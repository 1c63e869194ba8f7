// The counters snapshot reader: it never keeps more records than the input can hold, what it
// accepts encodes and reads back the same, and when every string of the input was well-formed
// UTF-8 that encoding is the input itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/little_endian.h"
#include "base/utf8_text.h"
#include "protocol/counter_snapshot.h"

using tessary::protocol::CounterSnapshot;

namespace {

constexpr std::size_t fixedRecordBytes = 4 + 8 + 4 * 8;

// The raw string at `at` of an input the reader accepted; advances past it.
std::string_view rawString(std::span<const std::uint8_t> input, std::size_t& at) {
  const std::size_t length = tessary::loadLittleEndian<std::uint16_t>(input, at);
  const std::string_view raw(reinterpret_cast<const char*>(input.data() + at + 2), length);
  at += 2 + length;
  return raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto snapshot = tessary::protocol::CounterSnapshot::decoded(input);
  if (!snapshot) return 0;
  if (size < tessary::protocol::CounterSnapshot::headerSize ||
      snapshot->processes.size() > (size - tessary::protocol::CounterSnapshot::headerSize) /
                                       tessary::protocol::CounterSnapshot::minimumRecordSize) {
    std::abort();
  }

  bool verbatim = true;  // every raw string well-formed, so kept byte for byte
  bool withinCut = true;
  std::size_t at = tessary::protocol::CounterSnapshot::headerSize;
  for (const auto& process : snapshot->processes) {
    at += fixedRecordBytes;
    const std::string_view name = rawString(input, at);
    const std::string_view executable = rawString(input, at);
    if (tessary::isUtf8(name) && process.name != name) std::abort();
    if (tessary::isUtf8(executable) && process.executableName.value_or("") != executable) std::abort();
    if (process.executableName && process.executableName->empty()) std::abort();
    verbatim = verbatim && tessary::isUtf8(name) && tessary::isUtf8(executable);
    withinCut = withinCut && process.name.size() <= tessary::protocol::CounterSnapshot::maximumStringBytes &&
                process.executableName.value_or("").size() <= tessary::protocol::CounterSnapshot::maximumStringBytes;
  }

  const tessary::Bytes encoded = snapshot->encoded();
  if (verbatim && !std::equal(encoded.begin(), encoded.end(), input.begin(), input.end())) std::abort();
  const auto reread = tessary::protocol::CounterSnapshot::decoded(encoded);
  if (!reread) std::abort();
  // A replacement character can push a string past the cut, which the encoding shortens.
  if (withinCut && *reread != *snapshot) std::abort();
  return 0;
}
