#include "protocol/counter_snapshot.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/little_endian.h"
#include "base/utf8_text.h"

namespace tessary::protocol {
namespace {

// The writer fills a block sized exactly beforehand: no growth while writing, and no
// capacity beyond the reply's own bytes.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  template <std::unsigned_integral U>
  void write(std::type_identity_t<U> value) {
    storeLittleEndian<U>(out_, at_, value);
    at_ += sizeof(U);
  }

  void writeCounter(const std::optional<std::uint64_t>& counter) {
    write<std::uint64_t>(counter.value_or(CounterSnapshot::absentMarker));
  }

  // The cut falls on a byte, also inside a multi-byte character; the reader turns a split
  // character into U+FFFD.
  void writeString(std::string_view text) {
    const std::size_t kept = keptBytes(text);
    write<std::uint16_t>(static_cast<std::uint16_t>(kept));
    if (kept > 0) std::memcpy(out_.data() + at_, text.data(), kept);
    at_ += kept;
  }

  static std::size_t keptBytes(std::string_view text) {
    return std::min(text.size(), CounterSnapshot::maximumStringBytes);
  }

 private:
  Bytes& out_;
  std::size_t at_ = 0;
};

std::string_view executableText(const ProcessCounters& process) {
  return process.executableName ? std::string_view(*process.executableName) : std::string_view();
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
  std::size_t size = headerSize;
  for (const ProcessCounters& process : processes) {
    size += minimumRecordSize + Writer::keptBytes(process.name) + Writer::keptBytes(executableText(process));
  }
  Bytes out(size);
  Writer writer(out);
  writer.write<std::uint32_t>(formatVersion);
  writer.write<std::uint64_t>(time);
  writer.write<std::uint32_t>(static_cast<std::uint32_t>(processes.size()));
  for (const ProcessCounters& process : processes) {
    writer.write<std::uint32_t>(static_cast<std::uint32_t>(process.id));
    writer.write<std::uint64_t>(process.start);
    writer.writeCounter(process.cpuNanoseconds);
    writer.writeCounter(process.memory);
    writer.writeCounter(process.diskBytes);
    writer.writeCounter(process.gpuNanoseconds);
    writer.writeString(process.name);
    writer.writeString(executableText(process));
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
