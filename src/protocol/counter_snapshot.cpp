#include "protocol/counter_snapshot.h"

#include <algorithm>
#include <string_view>

#include "base/little_endian.h"
#include "base/utf8_text.h"

namespace tessary::protocol {
namespace {

void appendCounter(Bytes& out, const std::optional<std::uint64_t>& counter) {
  appendLittleEndian<std::uint64_t>(out, counter.value_or(CounterSnapshot::absentMarker));
}

// The cut falls on a byte, also inside a multi-byte character; the reader turns a split
// character into U+FFFD.
void appendString(Bytes& out, std::string_view text) {
  const std::size_t kept = std::min(text.size(), CounterSnapshot::maximumStringBytes);
  appendLittleEndian<std::uint16_t>(out, static_cast<std::uint16_t>(kept));
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(kept));
}

// Walks the input once, in place; every read checks that its bytes are there.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  template <class Unsigned>
  bool read(Unsigned& value) {
    if (remaining() < sizeof(Unsigned)) return false;
    value = loadLittleEndian<Unsigned>(bytes_, at_);
    at_ += sizeof(Unsigned);
    return true;
  }

  bool readCounter(std::optional<std::uint64_t>& counter) {
    std::uint64_t value = 0;
    if (!read(value)) return false;
    counter = value == CounterSnapshot::absentMarker ? std::nullopt : std::optional<std::uint64_t>(value);
    return true;
  }

  bool readString(std::string& text) {
    std::uint16_t length = 0;
    if (!read(length) || remaining() < length) return false;
    text = utf8Decoded(std::string_view(reinterpret_cast<const char*>(bytes_.data() + at_), length));
    at_ += length;
    return true;
  }

  std::size_t remaining() const { return bytes_.size() - at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

Bytes CounterSnapshot::encoded() const {
  Bytes out;
  out.reserve(processes.size() * 80 + 64);
  appendLittleEndian<std::uint32_t>(out, formatVersion);
  appendLittleEndian<std::uint64_t>(out, time);
  appendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(processes.size()));
  for (const ProcessCounters& process : processes) {
    appendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(process.id));
    appendLittleEndian<std::uint64_t>(out, process.start);
    appendCounter(out, process.cpuNanoseconds);
    appendCounter(out, process.memory);
    appendCounter(out, process.diskBytes);
    appendCounter(out, process.gpuNanoseconds);
    appendString(out, process.name);
    appendString(out, process.executableName.value_or(std::string()));
  }
  return out;
}

std::optional<CounterSnapshot> CounterSnapshot::decoded(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  std::uint32_t version = 0;
  if (!reader.read(version) || version != formatVersion) return std::nullopt;
  CounterSnapshot snapshot;
  std::uint32_t count = 0;
  if (!reader.read(snapshot.time) || !reader.read(count)) return std::nullopt;
  // Room only for what the input can hold, never for the announced count alone.
  if (count > reader.remaining() / minimumRecordSize) return std::nullopt;
  snapshot.processes.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    ProcessCounters process;
    std::uint32_t id = 0;
    std::string executableName;
    const bool complete = reader.read(id) && reader.read(process.start) && reader.readCounter(process.cpuNanoseconds) &&
                          reader.readCounter(process.memory) && reader.readCounter(process.diskBytes) &&
                          reader.readCounter(process.gpuNanoseconds) && reader.readString(process.name) &&
                          reader.readString(executableName);
    if (!complete) return std::nullopt;
    process.id = static_cast<std::int32_t>(id);
    if (!executableName.empty()) process.executableName = std::move(executableName);
    snapshot.processes.push_back(std::move(process));
  }
  if (reader.remaining() != 0) return std::nullopt;
  return snapshot;
}

}  // namespace tessary::protocol
