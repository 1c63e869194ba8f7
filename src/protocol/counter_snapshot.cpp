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

}  // namespace

std::size_t CounterSnapshotWriter::recordBytes(std::string_view name, std::string_view executableName) {
  return CounterSnapshot::minimumRecordSize + keptBytes(name) + keptBytes(executableName);
}

CounterSnapshotWriter::CounterSnapshotWriter(std::uint64_t time, std::size_t roomBytes) {
  out_.reserve(CounterSnapshot::headerSize + roomBytes);
  out_.resize(CounterSnapshot::headerSize);
  storeLittleEndian<std::uint32_t>(out_, 0, CounterSnapshot::formatVersion);
  storeLittleEndian<std::uint64_t>(out_, 4, time);
}

void CounterSnapshotWriter::add(const CounterRecord& record) {
  const std::size_t name = keptBytes(record.name), executable = keptBytes(record.executableName);
  std::size_t at = out_.size();
  out_.resize(at + CounterSnapshot::minimumRecordSize + name + executable);
  const auto put = [this, &at]<std::unsigned_integral U>(U value) {
    storeLittleEndian<U>(out_, at, value);
    at += sizeof(U);
  };
  // The cut falls on a byte, also inside a multi-byte character; the reader turns a split
  // character into U+FFFD.
  const auto putString = [&](std::string_view text, std::size_t kept) {
    put(static_cast<std::uint16_t>(kept));
    if (kept > 0) std::memcpy(out_.data() + at, text.data(), kept);
    at += kept;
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

std::optional<std::uint64_t> counterOf(std::uint64_t value) {
  return value == CounterSnapshot::absentMarker ? std::nullopt : std::optional<std::uint64_t>(value);
}

ProcessCounters processOf(const CounterRecord& record) {
  ProcessCounters process;
  process.id = record.id;
  process.start = record.start;
  process.name = std::string(record.name);
  if (!record.executableName.empty()) process.executableName = std::string(record.executableName);
  process.cpuNanoseconds = counterOf(record.cpuNanoseconds);
  process.memory = counterOf(record.memory);
  process.diskBytes = counterOf(record.diskBytes);
  process.gpuNanoseconds = counterOf(record.gpuNanoseconds);
  return process;
}

std::optional<CounterSnapshot> CounterSnapshot::decoded(std::span<const std::uint8_t> bytes) {
  std::optional<CounterSnapshotReader> reader = CounterSnapshotReader::open(bytes);
  if (!reader) return std::nullopt;
  CounterSnapshot snapshot;
  snapshot.time = reader->time();
  snapshot.processes.reserve(reader->count());
  while (const CounterRecord* record = reader->next()) snapshot.processes.push_back(processOf(*record));
  if (!reader->complete()) return std::nullopt;
  return snapshot;
}

std::optional<CounterSnapshotReader> CounterSnapshotReader::open(std::span<const std::uint8_t> bytes) {
  CounterSnapshotReader reader(bytes);
  std::uint32_t version = 0;
  if (!reader.take(version) || version != CounterSnapshot::formatVersion) return std::nullopt;
  if (!reader.take(reader.time_) || !reader.take(reader.count_)) return std::nullopt;
  // Room only for what the input can hold, never for the announced count alone.
  if (reader.count_ > (bytes.size() - reader.at_) / CounterSnapshot::minimumRecordSize) return std::nullopt;
  return reader;
}

bool CounterSnapshotReader::wellFormed(std::span<const std::uint8_t> bytes) {
  std::optional<CounterSnapshotReader> reader = open(bytes);
  if (!reader) return false;
  // The fixed fields, then each string's length and bytes.
  constexpr std::size_t fixedBytes = 4 + 8 * 5;
  for (std::uint32_t i = 0; i < reader->count_; ++i) {
    if (bytes.size() - reader->at_ < fixedBytes) return false;
    reader->at_ += fixedBytes;
    for (int string = 0; string < 2; ++string) {
      std::uint16_t length = 0;
      if (!reader->take(length) || bytes.size() - reader->at_ < length) return false;
      reader->at_ += length;
    }
  }
  return reader->at_ == bytes.size();
}

const CounterRecord* CounterSnapshotReader::next() {
  if (faulty_ || read_ == count_) return nullptr;
  std::uint32_t id = 0;
  CounterRecord& record = record_;
  const bool whole = take(id) && take(record.start) && take(record.cpuNanoseconds) && take(record.memory) &&
                     take(record.diskBytes) && take(record.gpuNanoseconds) && takeString(name_) &&
                     takeString(executableName_);
  if (!whole) {
    faulty_ = true;
    return nullptr;
  }
  record.id = static_cast<std::int32_t>(id);
  record.name = name_;
  record.executableName = executableName_;
  ++read_;
  return &record;
}

template <class Unsigned>
bool CounterSnapshotReader::take(Unsigned& value) {
  if (bytes_.size() - at_ < sizeof(Unsigned)) return false;
  value = loadLittleEndian<Unsigned>(bytes_, at_);
  at_ += sizeof(Unsigned);
  return true;
}

bool CounterSnapshotReader::takeString(std::string& text) {
  std::uint16_t length = 0;
  if (!take(length) || bytes_.size() - at_ < length) return false;
  text = utf8Decoded(std::string_view(reinterpret_cast<const char*>(bytes_.data() + at_), length));
  at_ += length;
  return true;
}

std::size_t CounterSnapshotStream::unitSize(std::span<const std::uint8_t> bytes) const {
  if (!header_) return CounterSnapshot::headerSize;
  std::size_t size = 4 + 8 * 5 + 2;  // the fixed fields and the name's length
  if (bytes.size() < size) return size;
  size += loadLittleEndian<std::uint16_t>(bytes, size - 2) + 2;  // the name, the executable name's length
  if (bytes.size() < size) return size;
  return size + loadLittleEndian<std::uint16_t>(bytes, size - 2);
}

bool CounterSnapshotStream::readUnit(std::span<const std::uint8_t> unit, const OnHeader& onHeader,
                                     const OnRecord& onRecord) {
  CounterSnapshotReader reader(unit);
  if (!header_) {
    std::uint32_t version = 0;
    std::uint64_t time = 0;
    if (!reader.take(version) || version != CounterSnapshot::formatVersion || !reader.take(time) ||
        !reader.take(count_)) {
      return false;
    }
    header_ = true;
    onHeader(time);
    return true;
  }
  if (read_ == count_) return false;  // a record beyond the announced count
  reader.count_ = 1;
  const CounterRecord* record = reader.next();
  if (record == nullptr) return false;
  ++read_;
  onRecord(*record);
  return true;
}

bool CounterSnapshotStream::feed(std::span<const std::uint8_t> piece, const OnHeader& onHeader,
                                 const OnRecord& onRecord) {
  if (faulty_) return false;
  // A unit begun in an earlier piece, completed from this one, never by more than it lacks.
  while (!held_.empty() && held_.size() < unitSize(held_) && !piece.empty()) {
    const std::size_t take = std::min(unitSize(held_) - held_.size(), piece.size());
    held_.insert(held_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
    piece = piece.subspan(take);
  }
  if (!held_.empty()) {
    if (held_.size() < unitSize(held_)) return true;  // the piece ended first
    faulty_ = !readUnit(held_, onHeader, onRecord);
    held_.clear();
    if (faulty_) return false;
  }
  while (!piece.empty() && piece.size() >= unitSize(piece)) {
    const std::size_t size = unitSize(piece);
    if (!readUnit(piece.first(size), onHeader, onRecord)) {
      faulty_ = true;
      return false;
    }
    piece = piece.subspan(size);
  }
  held_.assign(piece.begin(), piece.end());
  return true;
}

}  // namespace tessary::protocol
