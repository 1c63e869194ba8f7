// The task-table pass handed over process by process: when each process is whole (at its
// record, at its last thread, or at the end of the pass), wherever the reads cut the records,
// with threads before their leader, counts that do not match the threads that came, and what
// a pass that broke off counts as visited.
#include "platform/linux/task_table_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Allocations made on this thread while counting is on; the warm-pass test reads it.
thread_local bool countingAllocations = false;
thread_local std::size_t allocations = 0;

}  // namespace

namespace {

void* counted(std::size_t bytes) noexcept {
  if (countingAllocations) ++allocations;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

}  // namespace

// Every allocation of this test program goes through here: each unaligned form, so that
// none pairs with another's release (a sanitizer's own forms would). The compiler cannot
// tell that these pairs match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t bytes) {
  if (void* memory = counted(bytes)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) {
  if (void* memory = counted(bytes)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return counted(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return counted(bytes); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace tessary::platform::linux_os {
namespace {

// Where every byte a record is made of is, in a pass put together below.
struct Pass {
  std::vector<char> bytes;
  std::vector<std::size_t> recordEnds;

  template <class Record>
  Pass& put(const Record& record) {
    const auto* raw = reinterpret_cast<const char*>(&record);
    bytes.insert(bytes.end(), raw, raw + sizeof record);
    recordEnds.push_back(bytes.size());
    return *this;
  }
  Pass& process(std::uint32_t pid, std::uint32_t threads, task_s64 anon = 1, bool memory = true) {
    process_record record{};
    record.head = {task_record_process, pid};
    record.threads = threads;
    record.flags = memory ? task_flag_memory : 0;
    record.figures.runtime_ns = 10;
    record.figures.own_write_bytes = 100;
    record.figures.anon_pages = anon;
    const std::string comm = "p" + std::to_string(pid);
    std::memcpy(record.comm, comm.data(), comm.size());
    return put(record);
  }
  Pass& kernelThread(std::uint32_t pid, const char* name) {
    kernel_thread_record record{};
    record.process.head = {task_record_kernel_thread, pid};
    record.process.threads = 1;
    record.process.flags = task_flag_kernel_thread;
    std::memcpy(record.process.comm, name, std::min(std::strlen(name), sizeof record.process.comm));
    std::strcpy(record.name, name);
    return put(record);
  }
  Pass& thread(std::uint32_t pid, task_s64 anon = 0, bool memory = false) {
    thread_record record{};
    record.head = {task_record_thread, pid};
    record.flags = memory ? task_flag_memory : 0;
    record.figures.runtime_ns = 20;
    record.figures.own_write_bytes = 200;
    record.figures.anon_pages = anon;
    return put(record);
  }
};

constexpr std::size_t atFinish = std::numeric_limits<std::size_t>::max();

struct Handed {
  std::int32_t pid = 0;
  std::string name;
  std::uint64_t runtime = 0, ownWriteBytes = 0;
  std::int64_t anonPages = 0;  // -1 without memory
  std::size_t when = 0;        // the record the process was handed over at, or atFinish
  friend bool operator==(const Handed&, const Handed&) = default;
};

std::ostream& operator<<(std::ostream& out, const Handed& handed) {
  return out << "{" << handed.pid << " " << handed.name << " cpu " << handed.runtime << " written "
             << handed.ownWriteBytes << " anon " << handed.anonPages << " at "
             << (handed.when == atFinish ? std::string("finish") : std::to_string(handed.when)) << "}";
}

// Keeps what it is handed, with the record that was the last read in full at the time.
class RecordingSink final : public TaskProcessSink {
 public:
  std::vector<Handed> handed;
  std::size_t lastRecord = 0;

  void take(const TaskProcess& process, std::string_view name) override {
    handed.push_back({process.pid, std::string(name), process.figures.runtime_ns, process.figures.own_write_bytes,
                      process.hasMemory() ? process.figures.anon_pages : -1, lastRecord});
  }
};

struct Case {
  const char* what;
  Pass pass;
  // Each process with the record it must be handed over at (its index), or atFinish.
  std::vector<Handed> expected;
  std::vector<std::int32_t> visited;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  all.push_back({"single-threaded processes at their records, one with threads at its last thread",
                 Pass().process(5, 3).process(6, 1).thread(5).process(8, 1).thread(5),
                 {{6, "p6", 10, 100, 1, 1}, {8, "p8", 10, 100, 1, 3}, {5, "p5", 50, 500, 1, 4}},
                 {5, 6, 8}});
  all.push_back({"threads before their leader (the ids wrapped) are folded when it comes",
                 Pass().thread(30).thread(30).process(7, 1).process(30, 3),
                 {{7, "p7", 10, 100, 1, 2}, {30, "p30", 50, 500, 1, 3}},
                 {7, 30}});
  all.push_back({"threads before and after their leader",
                 Pass().thread(30).process(30, 3).process(31, 1).thread(30),
                 {{31, "p31", 10, 100, 1, 2}, {30, "p30", 50, 500, 1, 3}},
                 {30, 31}});
  all.push_back({"fewer threads came than counted (one ended): handed over at the end with what came",
                 Pass().process(5, 4).thread(5).process(9, 1),
                 {{9, "p9", 10, 100, 1, 2}, {5, "p5", 30, 300, 1, atFinish}},
                 {5, 9}});
  all.push_back({"a thread started after its leader was handed over is left out",
                 Pass().process(5, 1).thread(5).process(9, 2).thread(9).thread(9).process(12, 1),
                 {{5, "p5", 10, 100, 1, 0}, {9, "p9", 30, 300, 1, 3}, {12, "p12", 10, 100, 1, 5}},
                 {5, 9, 12}});
  all.push_back({"threads whose leader never comes are dropped; a count of 0 is one thread",
                 Pass().thread(40).process(50, 0).thread(60),
                 {{50, "p50", 10, 100, 1, 1}},
                 {50}});
  all.push_back({"a leader that ended takes the memory its threads carry; one that lives keeps its own",
                 Pass().process(30, 3, 0, false).thread(30).thread(30, 77, true).process(31, 2, 5).thread(31, 99, true),
                 {{30, "p30", 50, 500, 77, 2}, {31, "p31", 30, 300, 5, 4}},
                 {30, 31}});
  all.push_back({"a kernel thread with its whole name",
                 Pass().kernelThread(9, "kworker/0:1-events_power_efficient"),
                 {{9, "kworker/0:1-events_power_efficient", 0, 0, -1, 0}},
                 {9}});
  return all;
}

TEST(TaskTableStream, HandsEachProcessOverOnceItIsWholeWhereverTheReadsCutTheRecords) {
  TaskTableStream stream;
  for (const Case& c : cases()) {
    const std::size_t whole = c.pass.bytes.size();
    for (const std::size_t chunk : {whole, std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{100}}) {
      SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(chunk) + " bytes");
      RecordingSink sink;
      stream.begin(sink);
      for (std::size_t at = 0; at < whole; at += chunk) {
        const std::size_t end = std::min(at + chunk, whole);
        // The records this read completes: a process is handed over at the last of them
        // that it needs, never earlier, never later.
        while (sink.lastRecord < c.pass.recordEnds.size() && c.pass.recordEnds[sink.lastRecord] <= end) {
          ++sink.lastRecord;
        }
        const std::size_t before = sink.handed.size();
        ASSERT_TRUE(stream.append(std::span<const char>(c.pass.bytes.data() + at, end - at)));
        for (std::size_t i = before; i < sink.handed.size(); ++i) {
          // Handed over within this read: at a record that ends in it.
          const std::size_t expectedAt = [&] {
            for (const Handed& e : c.expected)
              if (e.pid == sink.handed[i].pid) return e.when;
            return atFinish;
          }();
          ASSERT_NE(expectedAt, atFinish) << sink.handed[i];
          EXPECT_GT(c.pass.recordEnds[expectedAt], at) << sink.handed[i];
          EXPECT_LE(c.pass.recordEnds[expectedAt], end) << sink.handed[i];
          sink.handed[i].when = expectedAt;
        }
      }
      const std::size_t before = sink.handed.size();
      ASSERT_TRUE(stream.finish());
      for (std::size_t i = before; i < sink.handed.size(); ++i) sink.handed[i].when = atFinish;
      EXPECT_EQ(sink.handed, c.expected);
      EXPECT_EQ(std::vector<std::int32_t>(stream.visited().begin(), stream.visited().end()), c.visited);
    }
  }
}

// A pass that broke off (a failed read, a record cut at the end): what was still waiting for
// its threads was never handed over and does not count as visited, so that whoever reads the
// rest from elsewhere reads it, and nothing twice.
TEST(TaskTableStream, APassThatBreaksOffCountsOnlyWhatItHandedOver) {
  const Pass pass = Pass().process(5, 2).process(6, 1).process(7, 3).thread(7).process(8, 1);
  TaskTableStream stream;
  {
    RecordingSink sink;
    stream.begin(sink);
    ASSERT_TRUE(stream.append(pass.bytes));
    stream.abandon();
    ASSERT_EQ(sink.handed.size(), 2u);
    EXPECT_EQ(std::vector<std::int32_t>(stream.visited().begin(), stream.visited().end()),
              (std::vector<std::int32_t>{6, 8}));
    EXPECT_TRUE(stream.visited(6));
    EXPECT_FALSE(stream.visited(5));
    EXPECT_FALSE(stream.visited(7));
  }
  {
    RecordingSink sink;
    stream.begin(sink);
    ASSERT_TRUE(stream.append(std::span<const char>(pass.bytes.data(), pass.bytes.size() - 1)));
    EXPECT_FALSE(stream.finish());
    ASSERT_EQ(sink.handed.size(), 1u);  // 6; 8 was cut, 5 and 7 still waited
    EXPECT_EQ(std::vector<std::int32_t>(stream.visited().begin(), stream.visited().end()),
              (std::vector<std::int32_t>{6}));
  }
  {
    RecordingSink sink;
    stream.begin(sink);
    const task_record_head unknown{99, 1};
    std::vector<char> bytes = pass.bytes;
    const auto* raw = reinterpret_cast<const char*>(&unknown);
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(pass.recordEnds[1]), raw, raw + sizeof unknown);
    EXPECT_FALSE(stream.append(bytes));
    stream.abandon();
    EXPECT_EQ(std::vector<std::int32_t>(stream.visited().begin(), stream.visited().end()),
              (std::vector<std::int32_t>{6}));
  }
}

// The room a pass needs stays for the next: a pass like the last one allocates nothing.
TEST(TaskTableStream, AWarmPassAllocatesNothing) {
  Pass pass = Pass().thread(900);
  for (std::uint32_t pid = 1; pid <= 500; ++pid) {
    pass.process(pid, pid % 10 == 0 ? 3 : 1);
    if (pid % 10 == 0) pass.thread(pid);
    if (pid % 20 == 0) pass.thread(pid - 10);
  }
  pass.process(900, 2);
  struct Counting final : TaskProcessSink {
    std::size_t taken = 0;
    void take(const TaskProcess&, std::string_view) override { ++taken; }
  } sink;
  TaskTableStream stream;
  for (int round = 0; round < 3; ++round) {
    sink.taken = 0;
    allocations = 0;
    countingAllocations = round > 0;
    stream.begin(sink);
    const bool appended = static_cast<bool>(stream.append(pass.bytes));
    const bool finished = static_cast<bool>(stream.finish());
    countingAllocations = false;
    ASSERT_TRUE(appended && finished);
    EXPECT_EQ(sink.taken, 501u);
    if (round > 0) {
      EXPECT_EQ(allocations, 0u) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace tessary::platform::linux_os
