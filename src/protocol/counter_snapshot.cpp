#include "protocol/counter_snapshot.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/little_endian.h"
#include "base/utf8_text.h"

namespace tessary::protocol {
namespace {

constexpr std::size_t keptBytes(std::string_view text) {
  return std::min(text.size(), CounterSnapshot::maximumStringBytes);
}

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

std::size_t CounterSnapshotWriter::recordBytes(std::string_view name, std::string_view executableName) {
  return CounterSnapshot::minimumRecordSize + keptBytes(name) + keptBytes(executableName);
}

CounterSnapshotWriter::CounterSnapshotWriter(std::uint64_t time, std::size_t recordBytesInAll)
    : out_(CounterSnapshot::headerSize + recordBytesInAll) {
  storeLittleEndian<std::uint32_t>(out_, 0, CounterSnapshot::formatVersion);
  storeLittleEndian<std::uint64_t>(out_, 4, time);
  at_ = CounterSnapshot::headerSize;
}

void CounterSnapshotWriter::add(const CounterRecord& record) {
  const std::size_t name = keptBytes(record.name), executable = keptBytes(record.executableName);
  if (out_.size() - at_ < CounterSnapshot::minimumRecordSize + name + executable) return;
  const auto put = [this]<std::unsigned_integral U>(U value) {
    storeLittleEndian<U>(out_, at_, value);
    at_ += sizeof(U);
  };
  // The cut falls on a byte, also inside a multi-byte character; the reader turns a split
  // character into U+FFFD.
  const auto putString = [&](std::string_view text, std::size_t kept) {
    put(static_cast<std::uint16_t>(kept));
    if (kept > 0) std::memcpy(out_.data() + at_, text.data(), kept);
    at_ += kept;
  };
  put(static_cast<std::uint32_t>(record.id));
  put(record.start);
  put(record.cpuNanoseconds);
  put(record.memory);
  put(record.diskBytes);
  put(record.gpuNanoseconds);
  putString(record.name, name);
  putString(record.executableName, executable);
  ++added_;
}

Bytes CounterSnapshotWriter::finish() && {
  storeLittleEndian<std::uint32_t>(out_, 12, added_);
  out_.resize(at_);  // shorter only when told more than was added
  return std::move(out_);
}

Bytes CounterSnapshot::encoded() const {
  std::size_t size = 0;
  for (const ProcessCounters& process : processes) {
    size += CounterSnapshotWriter::recordBytes(process.name, executableText(process));
  }
  CounterSnapshotWriter writer(time, size);
  for (const ProcessCounters& process : processes) {
    writer.add(CounterRecord{process.id, process.start, process.cpuNanoseconds.value_or(absentMarker),
                             process.memory.value_or(absentMarker), process.diskBytes.value_or(absentMarker),
                             process.gpuNanoseconds.value_or(absentMarker), process.name, executableText(process)});
  }
  return std::move(writer).finish();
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
