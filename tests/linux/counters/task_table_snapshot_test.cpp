// A whole task-table pass kept for lookups, from bytes: records cut anywhere by the reads,
// threads folded into their process wherever they come, sorted by pid whatever the order
// they were handed over in, and what a pass must not be.
#include "platform/linux/task_table_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tessary::platform::linux_os {
namespace {

task_figures figures(std::uint64_t scale, task_s64 anon) {
  task_figures f{};
  f.runtime_ns = 10 * scale;
  f.user_ns = 6 * scale;
  f.system_ns = 4 * scale;
  f.read_bytes = 100 * scale;
  f.write_bytes = 200 * scale;
  f.own_read_bytes = 10 * scale;
  f.own_write_bytes = 20 * scale;
  f.anon_pages = anon;
  return f;
}

template <class Record>
void put(std::vector<char>& bytes, const Record& record) {
  const auto* raw = reinterpret_cast<const char*>(&record);
  bytes.insert(bytes.end(), raw, raw + sizeof record);
}

process_record process(std::uint32_t pid, const char* comm, task_s64 anon, bool memory = true,
                       std::uint32_t threads = 1) {
  process_record record{};
  record.head = {task_record_process, pid};
  record.threads = threads;
  record.owner = 1000 + pid;
  record.flags = memory ? task_flag_memory : 0;
  record.start_boottime_ns = pid * 1'000'000'000ULL;
  record.figures = figures(1, anon);
  std::memcpy(record.comm, comm, std::min(std::strlen(comm), sizeof record.comm));
  return record;
}

thread_record thread(std::uint32_t pid, task_s64 anon = 0, bool memory = false) {
  thread_record record{};
  record.head = {task_record_thread, pid};
  record.flags = memory ? task_flag_memory : 0;
  record.figures = figures(2, anon);
  return record;
}

// A pass with a thread before its process (ids wrapped), a kernel thread, a process whose
// leader ended (its memory on a thread), and a thread right after its process.
std::vector<char> samplePass() {
  std::vector<char> bytes;
  put(bytes, thread(30));
  put(bytes, process(7, "init", 5, true, 2));
  kernel_thread_record kernel{};
  kernel.process = process(9, "kworker/0:1-eve", 0, false);
  kernel.process.head.kind = task_record_kernel_thread;
  kernel.process.flags = task_flag_kernel_thread;
  std::strcpy(kernel.name, "kworker/0:1-events_power_efficient");
  put(bytes, kernel);
  put(bytes, process(30, "leaderless", 0, false, 3));
  put(bytes, thread(30, 77, true));
  put(bytes, thread(7));
  return bytes;
}

void expectSamplePass(const TaskTableSnapshot& pass) {
  // init is handed over last, at its thread: the pass is in pid order all the same.
  ASSERT_EQ(pass.processes().size(), 3u);
  EXPECT_EQ(pass.processes()[0].pid, 7);
  EXPECT_EQ(pass.processes()[2].pid, 30);
  EXPECT_EQ(std::vector<std::int32_t>(pass.pids().begin(), pass.pids().end()), (std::vector<std::int32_t>{7, 9, 30}));
  const TaskProcess* init = pass.find(7);
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(pass.name(*init), "init");
  EXPECT_EQ(init->owner, 1007u);
  EXPECT_EQ(init->figures.runtime_ns, 30u);  // its own 10 and its thread's 20
  EXPECT_EQ(init->figures.own_write_bytes, 60u);
  EXPECT_EQ(init->figures.anon_pages, 5);  // the leader's memory, not the thread's
  const TaskProcess* kernel = pass.find(9);
  ASSERT_NE(kernel, nullptr);
  EXPECT_TRUE(kernel->kernelThread());
  EXPECT_EQ(pass.name(*kernel), "kworker/0:1-events_power_efficient");
  EXPECT_EQ(kernel->commName(), "kworker/0:1-eve");
  const TaskProcess* leaderless = pass.find(30);
  ASSERT_NE(leaderless, nullptr);
  EXPECT_EQ(leaderless->figures.read_bytes, 100u + 200 + 200);  // two threads, one before it
  ASSERT_TRUE(leaderless->hasMemory());
  EXPECT_EQ(leaderless->figures.anon_pages, 77);
  EXPECT_EQ(pass.find(8), nullptr);
}

TEST(TaskTableSnapshot, FoldsThreadsWhereverTheReadsCutTheRecords) {
  const std::vector<char> bytes = samplePass();
  TaskTableSnapshot pass;
  for (std::size_t chunk : {bytes.size(), std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{100}}) {
    SCOPED_TRACE("reads of " + std::to_string(chunk) + " bytes");
    pass.begin();
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      ASSERT_TRUE(pass.append(std::span<const char>(bytes.data() + at, std::min(chunk, bytes.size() - at))));
    }
    ASSERT_TRUE(pass.finish());
    expectSamplePass(pass);
  }
}

// A lookup that starts from where the last one ended finds what a search finds, in pid order,
// out of it, for a pid between two, and past the end.
TEST(TaskTableSnapshot, LookupsFromAHintFindWhatASearchFinds) {
  const std::vector<char> bytes = samplePass();
  TaskTableSnapshot pass;
  pass.begin();
  ASSERT_TRUE(pass.append(bytes));
  ASSERT_TRUE(pass.finish());
  std::size_t hint = 0;
  for (const std::int32_t pid : {7, 9, 30, 31, 7, 30, 9, 8, 9, 1, 30, 30}) {
    EXPECT_EQ(pass.find(pid, hint), pass.find(pid)) << pid;
    if (const TaskProcess* found = pass.find(pid)) {
      EXPECT_EQ(&pass.processes()[hint - 1], found) << pid;
    }
  }
  hint = 1'000;  // a hint from a larger pass
  EXPECT_EQ(pass.find(9, hint), pass.find(9));
}

TEST(TaskTableSnapshot, APassStartsAfreshAndKeepsItsRoom) {
  const std::vector<char> bytes = samplePass();
  TaskTableSnapshot pass;
  for (int round = 0; round < 3; ++round) {
    pass.begin();
    ASSERT_TRUE(pass.append(bytes));
    ASSERT_TRUE(pass.finish());
    expectSamplePass(pass);
  }
  std::vector<char> smaller;
  put(smaller, process(4, "alone", 1));
  pass.begin();
  ASSERT_TRUE(pass.append(smaller));
  ASSERT_TRUE(pass.finish());
  ASSERT_EQ(pass.processes().size(), 1u);
  EXPECT_EQ(pass.processes()[0].figures.runtime_ns, 10u);
}

TEST(TaskTableSnapshot, RefusesUnknownRecordsAndAPassCutShort) {
  std::vector<char> bytes = samplePass();
  TaskTableSnapshot pass;
  pass.begin();
  ASSERT_TRUE(pass.append(std::span<const char>(bytes.data(), bytes.size() - 1)));
  EXPECT_FALSE(pass.finish());

  task_record_head unknown{99, 1};
  std::vector<char> bad;
  put(bad, unknown);
  for (std::size_t split : {bad.size(), std::size_t{3}}) {
    pass.begin();
    Result<void> first = pass.append(std::span<const char>(bad.data(), split));
    Result<void> rest = split < bad.size() ? pass.append(std::span<const char>(bad.data() + split, bad.size() - split))
                                           : Result<void>();
    EXPECT_FALSE(first && rest);
  }
}

}  // namespace
}  // namespace tessary::platform::linux_os
