#pragma once
// A "counters" reply: the sample time and, per process the requester may see, its totals since
// start and its current memory footprint. Totals, not rates: a rate follows from two snapshots
// of one process instance (same id and start).
//
// Binary form, little-endian, no padding: version 1 (u32), time (u64), record count (u32), then
// per record id (i32), start (u64), cpuNanoseconds, memory, diskBytes, gpuNanoseconds (u64
// each, all-ones when absent), name and executableName (u16 length + UTF-8 bytes each, cut at
// 65,535 bytes; an empty executable name reads back as absent).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace tessary::protocol {

struct ProcessCounters {
  std::int32_t id = 0;
  std::uint64_t start = 0;
  std::string name;
  std::optional<std::string> executableName;
  std::optional<std::uint64_t> cpuNanoseconds;
  std::optional<std::uint64_t> memory;
  std::optional<std::uint64_t> diskBytes;
  std::optional<std::uint64_t> gpuNanoseconds;

  friend bool operator==(const ProcessCounters&, const ProcessCounters&) = default;
};

// One record of the binary form with its strings borrowed: what a sampler that keeps its
// figures in its own shape hands to CounterSnapshotWriter. Absent counters hold
// CounterSnapshot::absentMarker; an empty executable name is absent.
struct CounterRecord {
  std::int32_t id = 0;
  std::uint64_t start = 0;
  std::uint64_t cpuNanoseconds = 0;
  std::uint64_t memory = 0;
  std::uint64_t diskBytes = 0;
  std::uint64_t gpuNanoseconds = 0;
  std::string_view name;
  std::string_view executableName;
};

// A record's counter as a decoded snapshot holds it: the absent marker as absent.
std::optional<std::uint64_t> counterOf(std::uint64_t value);

// The record as a process of a decoded snapshot: its strings copied, the absent marker and
// an empty executable name as absent.
ProcessCounters processOf(const CounterRecord& record);

struct CounterSnapshot {
  static constexpr std::uint32_t formatVersion = 1;
  static constexpr std::uint64_t absentMarker = ~std::uint64_t{0};
  static constexpr std::size_t headerSize = 16;
  static constexpr std::size_t minimumRecordSize = 48;
  static constexpr std::size_t maximumStringBytes = 65'535;

  std::uint64_t time = 0;
  std::vector<ProcessCounters> processes;

  // The binary form, written into one block reserved up front. Never fails.
  Bytes encoded() const;

  // The snapshot that `bytes` hold, or nothing for any fault: wrong version, input that ends
  // early or inside a record, more records announced than the input holds, bytes left over.
  // Ill-formed UTF-8 in the strings becomes U+FFFD and is not a fault.
  static std::optional<CounterSnapshot> decoded(std::span<const std::uint8_t> bytes);

  friend bool operator==(const CounterSnapshot&, const CounterSnapshot&) = default;
};

// Writes the binary form into one block. `roomBytes` (the records' `recordBytes` summed, or an
// estimate) is reserved up front; records beyond it grow the block. Room reserved and never
// written costs address space only, once the block is large enough to be mapped on its own.
class CounterSnapshotWriter {
 public:
  // The bytes `record` takes in the binary form.
  static std::size_t recordBytes(std::string_view name, std::string_view executableName);

  CounterSnapshotWriter(std::uint64_t time, std::size_t roomBytes);
  void add(const CounterRecord& record);
  // The bytes written; the record count in the header is that of the records added.
  Bytes finish() &&;

 private:
  Bytes out_;
  std::uint32_t added_ = 0;
};

// Reads the binary form a record at a time, for a reader that folds records as they come
// rather than holding all of them (`CounterSnapshot::decoded` is built on it). The faults are
// decoded()'s: `open` refuses a wrong version or a header that announces more records than
// the input can hold; `next` gives nothing at the end or at a fault, which `complete` tells
// apart. A caller that must not act on part of a faulty snapshot asks `wellFormed` first.
class CounterSnapshotReader {
 public:
  static std::optional<CounterSnapshotReader> open(std::span<const std::uint8_t> bytes);
  // Whether every record is whole and nothing follows the last one; the strings are not
  // decoded for it.
  static bool wellFormed(std::span<const std::uint8_t> bytes);

  std::uint64_t time() const { return time_; }
  std::uint32_t count() const { return count_; }
  // The next record, its strings valid until the next call (ill-formed UTF-8 in them becomes
  // U+FFFD); nothing after the last record or at a fault.
  const CounterRecord* next();
  // Whether every announced record was read and no bytes are left over.
  bool complete() const { return read_ == count_ && !faulty_ && at_ == bytes_.size(); }

 private:
  friend class CounterSnapshotStream;
  explicit CounterSnapshotReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  template <class Unsigned>
  bool take(Unsigned& value);
  bool takeString(std::string& text);

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  std::uint64_t time_ = 0;
  std::uint32_t count_ = 0, read_ = 0;
  bool faulty_ = false;
  std::string name_, executableName_;  // the current record's strings
  CounterRecord record_;
};

// Reads the binary form as it arrives, in pieces cut anywhere, for a reader that folds the
// records of a reply it never holds whole: only a header or record cut between two pieces is
// kept (one record's bytes at most). The faults are decoded()'s, found as the bytes come: a
// wrong version and records beyond the announced count at once, a snapshot that ends early
// only by complete().
class CounterSnapshotStream {
 public:
  using OnHeader = std::function<void(std::uint64_t time)>;
  using OnRecord = std::function<void(const CounterRecord&)>;

  // `onHeader` once the header is whole, then `onRecord` for each record `piece` completes,
  // its strings valid for that call. False at a fault, after which nothing more is read.
  bool feed(std::span<const std::uint8_t> piece, const OnHeader& onHeader, const OnRecord& onRecord);
  // Whether the header and every announced record were read and no bytes are left over.
  bool complete() const { return header_ && !faulty_ && read_ == count_ && held_.empty(); }

 private:
  // Bytes the unit at the front of `bytes` (the header, else a record) takes as far as they
  // tell: its size once they hold it, else a lower bound that more bytes refine.
  std::size_t unitSize(std::span<const std::uint8_t> bytes) const;
  // Reads one whole unit; false at a fault.
  bool readUnit(std::span<const std::uint8_t> unit, const OnHeader& onHeader, const OnRecord& onRecord);

  Bytes held_;  // the start of a unit cut at the end of a piece
  bool header_ = false;
  bool faulty_ = false;
  std::uint32_t count_ = 0, read_ = 0;
};

}  // namespace tessary::protocol
