#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "counters_fixture.h"
#include "daemon/counters_measurement.h"
#include "platform/fake/manual_dispatch.h"
#include "service/collect_queue.h"

namespace tessary {
namespace {

TEST_F(CountersTest, VisibilityByRequester) {
  // System accounts run to 999; 65534 is the overflow id ("nobody"), a system account too.
  const std::uint32_t uids[] = {0, 1, 999, 1000, 1001, 65534, 65535, 4'294'967'295u};
  std::int32_t pid = 1;
  for (std::uint32_t uid : uids) process(pid++, uid);
  struct Case {
    std::uint32_t requester;
    std::vector<std::int32_t> visible;
  };
  const Case cases[] = {
      {0, {1, 2, 3, 6}},  // the superuser gets no wider view
      {999, {1, 2, 3, 6}},   {1000, {1, 2, 3, 4, 6}},  {1001, {1, 2, 3, 5, 6}},
      {65534, {1, 2, 3, 6}}, {65535, {1, 2, 3, 6, 7}}, {4'294'967'295u, {1, 2, 3, 6, 8}},  // the comparison is unsigned
  };
  for (const Case& c : cases) EXPECT_EQ(ids(counters.takeSnapshot(c.requester)), c.visible) << c.requester;
  EXPECT_EQ(counters.identitiesForTesting().size(), std::size(uids));  // hidden ones are cached too
  for (std::int32_t p = 1; p <= 8; ++p) EXPECT_EQ(fake.bsdQueries(p), 1) << p;
}

TEST_F(CountersTest, CountersComeFromTheUsageRecordConvertedOnce) {
  clock.ratio = {125, 3};
  auto& p = process(7, 0);
  p.usage = {.ri_proc_start_abstime = 3,
             .ri_user_time = 2,
             .ri_system_time = 1,
             .ri_phys_footprint = 4096,
             .ri_diskio_bytesread = 10,
             .ri_diskio_byteswritten = 5};
  p.gpuNanoseconds = 0x1'0000'0002ULL;  // spans both words of the task record
  clock.now = 5555;
  const protocol::CounterSnapshot snapshot = counters.takeSnapshot(0);
  EXPECT_EQ(snapshot.time, 5555u);
  ASSERT_EQ(snapshot.processes.size(), 1u);
  const protocol::ProcessCounters& c = snapshot.processes[0];
  EXPECT_EQ(c.start, 125u);
  EXPECT_EQ(c.cpuNanoseconds, std::optional<std::uint64_t>(125));  // (2 + 1) ticks, not 41 + 83
  EXPECT_EQ(c.memory, std::optional<std::uint64_t>(4096));
  EXPECT_EQ(c.diskBytes, std::optional<std::uint64_t>(15));
  EXPECT_EQ(c.gpuNanoseconds, std::optional<std::uint64_t>(0x1'0000'0002ULL));  // not converted
  EXPECT_EQ(counters.identitiesForTesting().count(counters::Counters::Key{7, 125}), 1u);
}

TEST_F(CountersTest, GpuRecordFailuresLeaveOnlyGpuAbsentAndEveryPortIsReleased) {
  process(1, 0).gpuNanoseconds = 11;
  process(2, 0).taskNameResult = 5;
  process(3, 0).nullPort = true;
  process(4, 0);  // task info fails
  auto& few = process(5, 0);
  few.gpuNanoseconds = 12;
  few.taskWordsFilled = 13;
  auto& enough = process(6, 0);
  enough.gpuNanoseconds = 14;
  enough.taskWordsFilled = 14;
  process(7, 1600).gpuNanoseconds = 15;  // hidden: its task is never asked for
  const protocol::CounterSnapshot snapshot = counters.takeSnapshot(0);
  ASSERT_EQ(ids(snapshot), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
  const std::optional<std::uint64_t> expected[] = {11, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 14};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(snapshot.processes[i].gpuNanoseconds, expected[i]) << i;
    EXPECT_TRUE(snapshot.processes[i].cpuNanoseconds && snapshot.processes[i].memory &&
                snapshot.processes[i].diskBytes);
  }
  EXPECT_EQ(fake.outstandingPorts(), 0);
  EXPECT_EQ(fake.portsReleased(), 4);  // processes 1, 4, 5 and 6 got a port
}

TEST_F(CountersTest, UnreadableDiskFiguresLeaveOnlyDiskAbsent) {
  process(1, 0).usage.ri_diskio_readable = false;
  const protocol::CounterSnapshot snapshot = counters.takeSnapshot(0);
  ASSERT_EQ(snapshot.processes.size(), 1u);
  EXPECT_EQ(snapshot.processes[0].diskBytes, std::nullopt);
  EXPECT_TRUE(snapshot.processes[0].cpuNanoseconds && snapshot.processes[0].memory);
}

TEST_F(CountersTest, ListingUsesSpareEntriesAndSurvivesEveryFailure) {
  for (std::int32_t pid = 1; pid <= 3; ++pid) process(pid, 0);
  counters.takeSnapshot(0);
  EXPECT_EQ(fake.lastListBufferBytes(), (3 + 64) * 4);

  fake.countResult = 1;  // one process counted, three listed: the spare entries hold them
  EXPECT_EQ(ids(counters.takeSnapshot(0)), (std::vector<std::int32_t>{1, 2, 3}));

  fake.listResult = 1000;  // reports more than the buffer holds: only the buffer's entries
  fake.countResult = std::nullopt;
  EXPECT_EQ(ids(counters.takeSnapshot(0)), (std::vector<std::int32_t>{1, 2, 3}));

  fake.listedButGone = {40, 41};  // ended between listing and reading
  fake.listResult = std::nullopt;
  EXPECT_EQ(ids(counters.takeSnapshot(0)), (std::vector<std::int32_t>{1, 2, 3}));

  for (auto [count, list] : {std::pair{0, 3}, std::pair{-1, 3}, std::pair{3, 0}, std::pair{3, -1}}) {
    ASSERT_FALSE(counters.identitiesForTesting().empty());
    fake.countResult = count;
    fake.listResult = list;
    clock.now = 123456789;
    EXPECT_EQ(counters.takeSnapshot(0).encoded().size(), protocol::CounterSnapshot::headerSize) << count << " " << list;
    EXPECT_TRUE(counters.identitiesForTesting().empty());  // an empty list empties the cache
    fake.countResult = fake.listResult = std::nullopt;
    counters.takeSnapshot(0);
  }
}

TEST_F(CountersTest, ConcurrentSamplesRunOneAfterAnotherWithNonDecreasingTimes) {
  for (std::int32_t pid = 1; pid <= 20; ++pid) process(pid, 0);
  // Time moves only inside a sample: samples that overlapped would share a stamp.
  fake.onCount = [this] { clock.advance(1); };
  const std::uint64_t first = clock.now;
  std::vector<std::uint64_t> times;
  std::mutex timesMutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const protocol::CounterSnapshot snapshot = counters.takeSnapshot(0);
        std::lock_guard guard(timesMutex);
        times.push_back(snapshot.time);
        EXPECT_EQ(snapshot.processes.size(), 20u);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::sort(times.begin(), times.end());
  ASSERT_EQ(times.size(), 200u);
  for (std::size_t i = 0; i < times.size(); ++i) ASSERT_EQ(times[i], first + i);  // each stamp once, none skipped
  for (std::int32_t pid = 1; pid <= 20; ++pid) EXPECT_EQ(fake.bsdQueries(pid), 1);
}

class CountingRelease final : public platform::MemoryRelease {
 public:
  void releaseFreeMemory() override { ++calls; }
  int calls = 0;
};

TEST_F(CountersTest, FreeMemoryIsReleasedAfterASampleOfFewerThanHalfTheLargest) {
  CountingRelease release;
  counters::Counters sampler(fake, uptime, &release);
  // Processes listed in each sample, and the releases counted after it.
  const std::pair<int, int> steps[] = {{100, 0}, {60, 0}, {50, 0},  {49, 1}, {49, 1},
                                       {25, 1},  {24, 2}, {200, 2}, {0, 3},  {0, 3}};
  std::int32_t next = 1;
  std::vector<std::int32_t> live;
  for (const auto& [count, releases] : steps) {
    while (static_cast<int>(live.size()) < count) live.push_back(process(next++, 0).pid);
    while (static_cast<int>(live.size()) > count) {
      fake.remove(live.back());
      live.pop_back();
    }
    sampler.takeSnapshot(0);
    EXPECT_EQ(release.calls, releases) << count << " processes";
  }
}

// Each reply is written as the walk goes: byte for byte what the decoded snapshot of it
// encodes to, for every requester, whatever the names and counters.
TEST_F(CountersTest, RepliesWrittenByTheWalkEqualTheEncodedSnapshot) {
  process(1, 0, "init").gpuNanoseconds = 0;
  process(2, 1000, "exactly15bytes!").path = "/usr/bin/exactly15bytes!-and-more";
  process(3, 1000).name(std::string(31, 'n')).path = "/opt/" + std::string(31, 'n') + "-the-rest";
  process(4, 1000, "").usage.ri_diskio_readable = false;
  process(5, 1001, "\xc3\xa9t\xc3\xa9").gpuNanoseconds = ~0ULL - 1;
  process(6, 1001, "theirs").usage.ri_user_time = 12;
  clock.now = 5;
  const std::uint32_t users[] = {0, 1000, 1001, 1002};
  counters::Counters::Sample sample = counters.takeSample(users);
  EXPECT_EQ(sample.time, 5u);
  EXPECT_EQ(ids(sample.snapshotFor(1001)), (std::vector<std::int32_t>{1, 5, 6}));
  for (const std::uint32_t userID : users) {
    const protocol::CounterSnapshot snapshot = sample.snapshotFor(userID);
    EXPECT_EQ(snapshot.time, 5u);
    EXPECT_EQ(sample.takeReply(userID), snapshot.encoded()) << userID;
  }
  // Taken once: after that, and for a user the walk was not taken for, an empty snapshot.
  EXPECT_EQ(protocol::CounterSnapshot::decoded(sample.takeReply(1000)), (protocol::CounterSnapshot{5, {}}));
  EXPECT_EQ(protocol::CounterSnapshot::decoded(sample.takeReply(4242)), (protocol::CounterSnapshot{5, {}}));
  const protocol::CounterSnapshot mine = counters.takeSnapshot(1000);
  ASSERT_EQ(ids(mine), (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(mine.processes[1].name, "exactly15bytes!");
  EXPECT_EQ(mine.processes[2].executableName, std::string(31, 'n') + "-the-rest");
  EXPECT_EQ(mine.processes[3].diskBytes, std::nullopt);
  EXPECT_EQ(mine.processes[3].executableName, std::nullopt);
}

// A walk reserves its replies' room from the last one: nothing of the earlier walk shows in
// it, also where it is smaller or its names shorter.
TEST_F(CountersTest, ALaterSmallerWalkShowsOnlyItself) {
  for (std::int32_t pid = 1; pid <= 6; ++pid) process(pid, 0, "process-number-" + std::to_string(pid));
  const std::uint32_t root[] = {0};
  ASSERT_EQ(counters.takeSample(root).snapshotFor(0).processes.size(), 6u);
  fake.remove(2);
  fake.remove(5);
  fake.find(3)->exec("x");
  counters::Counters::Sample second = counters.takeSample(root);
  const protocol::CounterSnapshot shown = second.snapshotFor(0);
  EXPECT_EQ(ids(shown), (std::vector<std::int32_t>{1, 3, 4, 6}));
  EXPECT_EQ(shown.processes[1].name, "x");
  EXPECT_EQ(shown.processes[3].name, "process-number-6");
  EXPECT_EQ(second.takeReply(0), shown.encoded());
}

// Concurrent counters requests cost one walk: one time stamp, GPU time read only for what some
// requester may see, and each reply only what its own user may see.
TEST_F(CountersTest, RequestsWaitingTogetherShareOneWalkEachReplyCutForItsUser) {
  process(1, 0, "root-proc").gpuNanoseconds = 1;
  process(2, 1000, "mine").gpuNanoseconds = 2;
  process(3, 1001, "theirs").gpuNanoseconds = 3;
  process(4, 1002, "other").gpuNanoseconds = 4;
  process(5, 1003, "nobody-asks").gpuNanoseconds = 5;
  int walks = 0;
  fake.onCount = [&] { ++walks; };
  clock.now = 77;
  daemon::CountersMeasurement measurement(counters);
  platform::fake::ManualDispatch dispatch;
  service::CollectQueue queue(dispatch);
  const auto session = std::make_shared<const bool>(true);
  std::vector<std::pair<std::uint32_t, Reply>> replies;
  for (const std::uint32_t userID : {1000u, 1001u, 0u, 1000u, 1002u, 1001u}) {
    queue.submitShared(userID, session, measurement,
                       [&replies, userID](Reply reply) { replies.emplace_back(userID, std::move(reply)); });
  }
  dispatch.queueLabelled("TessaryHelper.walk")->runReady();
  EXPECT_EQ(walks, 1);
  EXPECT_EQ(fake.portsReleased(), 4);  // not for process 5, which nobody asking may see
  const std::map<std::uint32_t, std::vector<std::int32_t>> visible = {
      {0, {1}}, {1000, {1, 2}}, {1001, {1, 3}}, {1002, {1, 4}}};
  ASSERT_EQ(replies.size(), 6u);
  for (const auto& [userID, reply] : replies) {
    ASSERT_TRUE(reply) << userID;
    const std::optional<protocol::CounterSnapshot> snapshot = protocol::CounterSnapshot::decoded(*reply);
    ASSERT_TRUE(snapshot) << userID;
    EXPECT_EQ(snapshot->time, 77u);
    EXPECT_EQ(ids(*snapshot), visible.at(userID)) << userID;
  }
  const protocol::CounterSnapshot mine = *protocol::CounterSnapshot::decoded(*replies[0].second);
  EXPECT_EQ(mine.processes[1].name, "mine");
  EXPECT_EQ(mine.processes[1].gpuNanoseconds, std::optional<std::uint64_t>(2));

  fake.countResult = 0;
  Reply empty;
  queue.submitShared(1000, session, measurement, [&](Reply reply) { empty = std::move(reply); });
  dispatch.queueLabelled("TessaryHelper.walk")->runReady();
  ASSERT_TRUE(empty);  // never nothing
  EXPECT_EQ(empty->size(), protocol::CounterSnapshot::headerSize);
}

}  // namespace
}  // namespace tessary
