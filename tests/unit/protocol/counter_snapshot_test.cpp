/*
 * Checks the binary form of a counter snapshot: a 16-byte header with version, time and record
 * count, followed by the records, with numbers in little-endian order. Encoding, whole-buffer
 * decoding, the well-formedness check, the incremental writer and the piecewise stream reader are
 * tested around the same sample record, so they have to agree on the layout. Structural damage
 * makes decoding give nothing, while ill-formed text inside a string is replaced.
 */
#include "protocol/counter_snapshot.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

std::optional<protocol::CounterSnapshot> read(const Bytes& bytes) { return protocol::CounterSnapshot::decoded(bytes); }

// Shared sample, 67 bytes when encoded. The GPU counter and the executable name are left unset, so
// it also covers absent values.
protocol::CounterSnapshot oneRecordExample() {
  protocol::ProcessCounters process;
  process.id = 42;
  process.start = 5;
  process.name = "abc";
  process.cpuNanoseconds = 7;
  process.memory = 8;
  process.diskBytes = 9;
  return protocol::CounterSnapshot{1000, {process}};
}

TEST(CounterSnapshot, EmptySnapshotIsExactlySixteenBytes) {
  const protocol::CounterSnapshot snapshot{123456789, {}};
  // The version is at offset 0, the time at 4 and the count at 12; 123456789 is 0x075BCD15, stored
  // lowest byte first.
  const Bytes expected = {0x01, 0, 0, 0, 0x15, 0xCD, 0x5B, 0x07, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(snapshot.encoded(), expected);
  EXPECT_EQ(read(expected), snapshot);
  Bytes longer = expected;
  longer.push_back(0);
  EXPECT_EQ(read(longer), std::nullopt);
}

TEST(CounterSnapshot, OneRecordExampleIsByteExact) {
  // After the header come the id 42 in four bytes and the start 5 in eight.
  Bytes expected = {0x01, 0, 0,    0, 0xE8, 0x03, 0,    0, 0, 0, 0, 0, 0x01, 0,
                    0,    0, 0x2A, 0, 0,    0,    0x05, 0, 0, 0, 0, 0, 0,    0};
  // CPU time, memory and disk bytes follow as eight-byte values; the absent GPU counter is then
  // written as eight 0xFF bytes.
  for (std::uint8_t counter : {7, 8, 9}) {
    expected.push_back(counter);
    expected.insert(expected.end(), 7, 0);
  }
  expected.insert(expected.end(), 8, 0xFF);
  // Each string has a two-byte length before it, and an absent executable name is just a zero
  // length. The total is 16 header bytes + 48 fixed record bytes + 3 name bytes = 67.
  expected.insert(expected.end(), {0x03, 0x00, 'a', 'b', 'c', 0x00, 0x00});
  ASSERT_EQ(expected.size(), 67u);
  EXPECT_EQ(oneRecordExample().encoded(), expected);
  EXPECT_EQ(read(expected), oneRecordExample());
}

TEST(CounterSnapshot, RoundTripKeepsValuesAndMapsMarkerAndEmptyToAbsent) {
  protocol::ProcessCounters full{-7, ~0ULL - 1, "", std::string("exe"), 0, 1, 2, 3};
  protocol::ProcessCounters marker{
      1, 0, "n", std::string(""), protocol::CounterSnapshot::absentMarker, std::nullopt, std::nullopt, 0};
  const protocol::CounterSnapshot snapshot{~0ULL, {full, marker}};
  const std::optional<protocol::CounterSnapshot> back = read(snapshot.encoded());
  ASSERT_TRUE(back);
  // All ones means absent only for the counters; in the time field the same bits are an ordinary
  // value.
  EXPECT_EQ(back->time, ~0ULL);
  EXPECT_EQ(back->processes[0], full);  // negative id, empty name, present 0
  const protocol::ProcessCounters& m = back->processes[1];
  EXPECT_EQ(m.cpuNanoseconds, std::nullopt);  // a present all-ones counter reads as absent
  EXPECT_EQ(m.executableName, std::nullopt);  // a present but empty executable name reads as absent
  EXPECT_EQ(m.gpuNanoseconds, std::optional<std::uint64_t>(0));
  EXPECT_EQ(m.name, "n");
}

TEST(CounterSnapshot, LongNameIsCutOnAByteAndTheSplitCharacterReadsAsReplacement) {
  // One byte is left before the 65,535 limit of a two-byte length, so just the first of the
  // character's three bytes fits. The writer doesn't move the cut back to a character boundary;
  // the reader turns the lone byte into the replacement character.
  std::string name(65'534, 'a');
  while (name.size() < 70'000) name += "\xE2\x82\xAC";  // "€" straddles the cut at 65,535
  protocol::ProcessCounters process{1, 2, name, std::nullopt, 0, 0, 0, 0};
  const Bytes bytes = protocol::CounterSnapshot{0, {process}}.encoded();
  EXPECT_EQ(bytes.size(), 16u + 48u + 65'535u);
  EXPECT_EQ(bytes[16 + 44], 0xFF);
  EXPECT_EQ(bytes[16 + 45], 0xFF);
  const std::optional<protocol::CounterSnapshot> back = read(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->processes[0].name, std::string(65'534, 'a') + "\xEF\xBF\xBD");
}

TEST(CounterSnapshot, IllFormedStringBytesAreReplacedNotRejected) {
  Bytes bytes =
      protocol::CounterSnapshot{0, {protocol::ProcessCounters{1, 2, "xy", std::string("z"), 0, 0, 0, 0}}}.encoded();
  // A record's name starts at offset 46: 4 bytes for the id, 8 for the start, 32 for four counters
  // and 2 for the name's length.
  bytes[16 + 46] = 0xFF;           // first name byte
  bytes[bytes.size() - 1] = 0xC3;  // executable name: a lead byte with nothing after it
  const std::optional<protocol::CounterSnapshot> back = read(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->processes[0].name, "\xEF\xBF\xBDy");
  EXPECT_EQ(back->processes[0].executableName, std::optional<std::string>("\xEF\xBF\xBD"));
}

TEST(CounterSnapshot, EveryTruncationOfAValidSnapshotGivesNothing) {
  protocol::ProcessCounters second{-3, 9, "second", std::string("second-long"), std::nullopt, 1, 2, 3};
  protocol::CounterSnapshot snapshot = oneRecordExample();
  snapshot.processes.push_back(second);
  const Bytes bytes = snapshot.encoded();
  ASSERT_TRUE(read(bytes));
  EXPECT_TRUE(protocol::CounterSnapshotReader::wellFormed(bytes));
  // The buffer has 132 bytes, 67 plus a second record of 65. The cut at 67 falls exactly between
  // the records and is still refused, because the header announces two.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(read(cut), std::nullopt) << length;
    EXPECT_FALSE(protocol::CounterSnapshotReader::wellFormed(cut)) << length;
  }
}

TEST(CounterSnapshot, MalformedHeadersAndCountsGiveNothing) {
  const Bytes one = oneRecordExample().encoded();
  Bytes twoAnnounced = one;
  twoAnnounced[12] = 2;  // one complete record follows
  Bytes version2 = one;
  version2[0] = 2;
  Bytes huge = protocol::CounterSnapshot{0, {}}.encoded();
  // The count has to be weighed against the bytes present; reserving memory for it beforehand
  // would ask for hundreds of gigabytes.
  huge[12] = huge[13] = huge[14] = huge[15] = 0xFF;  // four billion records in 16 bytes
  Bytes trailing = one;
  trailing.push_back(0);
  for (const Bytes& bytes : {twoAnnounced, version2, huge, trailing, Bytes{1, 0, 0}}) {
    EXPECT_EQ(read(bytes), std::nullopt);
    EXPECT_FALSE(protocol::CounterSnapshotReader::wellFormed(bytes));
  }
}

// A writer's room is a reservation, not a bound: told too little (or nothing) it grows and
// keeps every record; told too much it writes only what it was handed.
TEST(CounterSnapshot, WriterKeepsEveryRecordWhateverRoomItWasTold) {
  // A raw record carries the marker and an empty string where ProcessCounters holds absent values,
  // so reading it back must give the sample process.
  const protocol::CounterRecord record{42, 5, 7, 8, 9, protocol::CounterSnapshot::absentMarker, "abc", ""};
  const std::size_t one = protocol::CounterSnapshotWriter::recordBytes("abc", "");
  struct Case {
    std::size_t told;
    int added;
  };
  // A record takes 51 bytes here, so the told sizes are exact, too small for three records, one
  // byte short of two, zero, one record too many, and zero with nothing added.
  for (const Case c : {Case{one, 1}, Case{one, 3}, Case{one * 2 - 1, 2}, Case{0, 2}, Case{one * 3, 2}, Case{0, 0}}) {
    protocol::CounterSnapshotWriter writer(1000, c.told);
    for (int i = 0; i < c.added; ++i) writer.add(record);
    const Bytes bytes = std::move(writer).finish();
    EXPECT_EQ(bytes.size(), protocol::CounterSnapshot::headerSize + one * static_cast<std::size_t>(c.added));
    const std::optional<protocol::CounterSnapshot> back = read(bytes);
    ASSERT_TRUE(back) << c.told << " " << c.added;
    EXPECT_EQ(back->processes.size(), static_cast<std::size_t>(c.added)) << c.told << " " << c.added;
    for (const protocol::ProcessCounters& process : back->processes) {
      EXPECT_EQ(process, oneRecordExample().processes[0]);
    }
  }
}

// What a stream of `bytes` cut into pieces of `pieceSize` gives: its time and processes, and
// whether it ended whole; nothing when a piece was refused.
struct Streamed {
  std::optional<protocol::CounterSnapshot> snapshot;
  bool complete = false;
};

// Feeds the bytes in order, the last piece being whatever remains, and gathers what the callbacks
// deliver. pieceSize must be above zero or the loop never advances. A refused piece drops what was
// gathered; with no bytes at all feed isn't called, and the result is an empty snapshot rather
// than a refusal.
Streamed stream(const Bytes& bytes, std::size_t pieceSize) {
  protocol::CounterSnapshotStream reader;
  protocol::CounterSnapshot snapshot;
  const auto header = [&snapshot](std::uint64_t time) { snapshot.time = time; };
  const auto record = [&snapshot](const protocol::CounterRecord& r) {
    snapshot.processes.push_back(protocol::processOf(r));
  };
  for (std::size_t at = 0; at < bytes.size(); at += pieceSize) {
    const std::span<const std::uint8_t> piece =
        std::span<const std::uint8_t>(bytes).subspan(at, std::min(pieceSize, bytes.size() - at));
    if (!reader.feed(piece, header, record)) return {};
  }
  return {snapshot, reader.complete()};
}

TEST(CounterSnapshotStream, PiecesCutAnywhereGiveTheSnapshotThatTheWholeBytesDo) {
  protocol::CounterSnapshot snapshot = oneRecordExample();
  protocol::ProcessCounters longNamed = snapshot.processes[0];
  longNamed.id = 43;
  longNamed.name = std::string(70'000, 'n');  // cut to the longest string the form holds
  longNamed.executableName = "/usr/bin/long";
  snapshot.processes.push_back(longNamed);
  // A short record after the long one would show bytes left over from it.
  snapshot.processes.push_back(snapshot.processes[0]);
  const Bytes bytes = snapshot.encoded();
  // The whole-buffer reader is the reference, not the original snapshot, whose 70,000-byte name
  // comes back cut to 65,535.
  const protocol::CounterSnapshot expected = *read(bytes);
  // The sizes split single numbers, end just before and exactly at the end of the header, fall one
  // short of a record's 48 fixed bytes and spread the long name over many pieces.
  for (std::size_t pieceSize : {std::size_t{1}, std::size_t{2}, std::size_t{15}, std::size_t{16}, std::size_t{47},
                                std::size_t{4096}, bytes.size()}) {
    const Streamed streamed = stream(bytes, pieceSize);
    ASSERT_TRUE(streamed.snapshot) << pieceSize;
    EXPECT_TRUE(streamed.complete) << pieceSize;
    EXPECT_EQ(*streamed.snapshot, expected) << pieceSize;
  }
}

TEST(CounterSnapshotStream, FaultsAreFoundAsTheBytesComeOrAtTheEnd) {
  const Bytes whole = oneRecordExample().encoded();
  Bytes wrongVersion = whole;
  wrongVersion[0] = 2;
  Bytes beyondCount = whole;
  beyondCount.insert(beyondCount.end(), whole.begin() + 16, whole.end());  // a second record, one announced
  // More bytes could still follow, so the stream doesn't refuse this; only complete tells that a
  // record is missing.
  Bytes fewerThanAnnounced = whole;
  fewerThanAnnounced[12] = 2;
  struct Case {
    const char* what;
    Bytes bytes;
    bool refused;   // a piece was refused
    bool complete;  // else: whether it ended whole
  };
  const Case cases[] = {
      {"whole", whole, false, true},
      {"wrong version", wrongVersion, true, false},
      {"a record beyond the count", beyondCount, true, false},
      {"fewer records than announced", fewerThanAnnounced, false, false},
      {"cut inside a record", Bytes(whole.begin(), whole.end() - 3), false, false},
      {"cut inside the header", Bytes(whole.begin(), whole.begin() + 10), false, false},
      {"nothing", Bytes(), false, false},
  };
  for (const Case& c : cases) {
    // At 1000 a case arrives in one piece, while at 1 and 7 its faults must be found across piece
    // borders. The outcome may not depend on the cut.
    for (std::size_t pieceSize : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
      const Streamed streamed = stream(c.bytes, pieceSize);
      EXPECT_EQ(!streamed.snapshot, c.refused) << c.what << " in pieces of " << pieceSize;
      EXPECT_EQ(streamed.complete, c.complete) << c.what << " in pieces of " << pieceSize;
    }
  }
}

}  // namespace
}  // namespace tessary
