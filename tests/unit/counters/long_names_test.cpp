// Naming a process costs a sample a bounded amount whatever the process does: long names are
// read by the resolver's threads, never by the sample; a read held up by its process leaves
// the sample and every other process's read going; an instance that keeps renaming itself is
// named again a bounded number of times.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "counters/counters.h"
#include "counters/name_resolver.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_process_info.h"
#include "platform/fake/fake_thread_launcher.h"

namespace tessary {
namespace {

using counters::Counters;
using counters::NameResolver;

constexpr std::uint64_t second = 1'000'000'000;

// Limits small enough to reach in a test. The reads' deadline runs on the fake clock. The
// sample's wait is real time: long where no read is held, so that the names a sample shows do
// not depend on how fast this machine is; short where reads are held, whose tests look at the
// names only once the resolver has settled.
NameResolver::Limits testLimits(std::size_t threads, std::size_t maximumThreads, std::chrono::milliseconds sampleWait) {
  NameResolver::Limits limits;
  limits.threads = threads;
  limits.maximumThreads = maximumThreads;
  limits.readDeadlineNanoseconds = second;
  limits.sampleWait = sampleWait;
  limits.perOwnerCapacity = 8;
  return limits;
}

class LongNames : public testing::Test {
 protected:
  explicit LongNames(NameResolver::Limits limits = testLimits(2, 8, std::chrono::seconds(30))) : limits_(limits) {}
  ~LongNames() override { fake.releaseNameReads(); }

  // A process whose command name is cut to 15 bytes and whose slow read gives `longName`.
  platform::fake::FakeProcess& process(std::int32_t pid, std::uint32_t uid, std::string_view comm,
                                       std::optional<std::string> longName) {
    auto& p = fake.add(pid).comm(comm).userID(uid);
    p.usage.ri_proc_start_abstime = 1000 + static_cast<std::uint64_t>(pid);
    p.longName = std::move(longName);
    return p;
  }

  static std::string nameOf(const protocol::CounterSnapshot& snapshot, std::int32_t pid) {
    const auto found = std::find_if(snapshot.processes.begin(), snapshot.processes.end(),
                                    [pid](const protocol::ProcessCounters& p) { return p.id == pid; });
    return found == snapshot.processes.end() ? "<absent>" : found->name;
  }

  // Until `done` holds of the resolver's counts (at most 10 s).
  template <class Done>
  void awaitCounts(Done done) {
    for (int i = 0; i < 10'000 && !done(resolver.counts()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(done(resolver.counts()));
  }
  // Until nothing is queued or being read in time, so that the test may change what is read.
  void settle() {
    awaitCounts([](const NameResolver::Counts& counts) { return counts.queued == 0 && counts.reading == 0; });
  }

  NameResolver::Limits limits_;
  platform::fake::FakeClock clock;
  platform::fake::FakeProcessInfo fake;
  platform::Uptime uptime{clock};
  platform::fake::FakeThreadLauncher launcher;
  NameResolver resolver{std::shared_ptr<platform::ProcessNameReader>(std::shared_ptr<void>(), &fake), launcher, uptime,
                        limits_};
  Counters counters{fake, uptime, nullptr, &resolver};
};

TEST_F(LongNames, ReadOnlyWhereTheCommandNameMayBeCutAndShownInTheSampleThatAskedForIt) {
  struct Case {
    const char* what;
    std::string comm, registered;
    std::optional<std::string> longName, path;
    std::string expectedName;
    std::optional<std::string> expectedExecutable;
    int expectedReads;
  };
  const std::string n31 = "a-helper-with-a-thirty-one-byte";
  const Case cases[] = {
      {"15 bytes, extended", "long-helper-dae", "", "long-helper-daemon", std::nullopt, "long-helper-daemon",
       std::nullopt, 1},
      {"15 bytes, nothing longer", "exactly-fifteen", "", "", std::nullopt, "exactly-fifteen", std::nullopt, 1},
      {"15 bytes, unreadable", "unreadable-proc", "", std::nullopt, std::nullopt, "unreadable-proc", std::nullopt, 1},
      {"shorter: never read", "bash", "", "bash-but-longer", std::nullopt, "bash", std::nullopt, 0},
      {"a registered name: never read", "long-helper-dae", "registered", "other", std::nullopt, "registered",
       std::nullopt, 0},
      {"31 bytes: the path is read too", "a-helper-with-a", "", n31, "/usr/lib/" + n31 + "-and-more", n31,
       n31 + "-and-more", 1},
  };
  std::int32_t pid = 100;
  for (const Case& c : cases) process(pid++, 0, c.comm, c.longName).name(c.registered).path = c.path;
  const protocol::CounterSnapshot first = counters.takeSnapshot(0);
  const protocol::CounterSnapshot later = counters.takeSnapshot(0);
  pid = 100;
  for (const Case& c : cases) {
    ASSERT_EQ(first.processes.at(static_cast<std::size_t>(pid - 100)).id, pid) << c.what;
    EXPECT_EQ(nameOf(first, pid), c.expectedName) << c.what;
    EXPECT_EQ(first.processes[static_cast<std::size_t>(pid - 100)].executableName, c.expectedExecutable) << c.what;
    EXPECT_EQ(nameOf(later, pid), c.expectedName) << c.what;
    EXPECT_EQ(fake.nameReads(pid), c.expectedReads) << c.what << ": read once per instance at most";
    ++pid;
  }
}

// Names taken up after the walk are written into every reply of that walk that shows the
// process, each reply keeping its own processes, their order and their figures.
TEST_F(LongNames, ANameTakenUpLateIsInEveryReplyThatShowsIt) {
  process(100, 0, "system-service-", "system-service-daemon").usage.ri_phys_footprint = 7;
  process(101, 1000, "bash", std::nullopt);
  process(102, 1000, "users-long-prog", "users-long-program");
  process(103, 1001, "others-long-pro", "others-long-program");
  const std::uint32_t users[] = {1000, 1001};
  const Counters::Sample sample = counters.takeSample(users);
  const protocol::CounterSnapshot mine = sample.snapshotFor(1000), theirs = sample.snapshotFor(1001);
  ASSERT_EQ(mine.processes.size(), 3u);
  EXPECT_EQ(mine.processes[0].name, "system-service-daemon");
  EXPECT_EQ(mine.processes[0].memory, 7u);
  EXPECT_EQ(mine.processes[1].name, "bash");
  EXPECT_EQ(mine.processes[2].name, "users-long-program");
  ASSERT_EQ(theirs.processes.size(), 2u);
  EXPECT_EQ(theirs.processes[0].name, "system-service-daemon");
  EXPECT_EQ(theirs.processes[1].name, "others-long-program");
}

// Reads held until the test releases them; a sample waits 10 ms for names at most.
class HeldNames : public LongNames {
 protected:
  explicit HeldNames(std::size_t threads = 2, std::size_t maximumThreads = 8)
      : LongNames(testLimits(threads, maximumThreads, std::chrono::milliseconds(10))) {}
};

TEST_F(HeldNames, HeldReadNeitherHoldsTheSampleNorAnotherProcessesRead) {
  process(10, 0, "memory-locker-a", "memory-locker-a-long").holdNameReads = true;
  process(11, 0, "quiet-neighbour", "quiet-neighbour-long");
  // Returns although the read of 10 is held, and the second thread reads 11 meanwhile.
  EXPECT_EQ(nameOf(counters.takeSnapshot(0), 10), "memory-locker-a");
  ASSERT_TRUE(fake.awaitHeldNameReads(1));
  awaitCounts([](const NameResolver::Counts& counts) { return counts.reads == 1; });
  const protocol::CounterSnapshot second = counters.takeSnapshot(0);
  EXPECT_EQ(nameOf(second, 10), "memory-locker-a");
  EXPECT_EQ(nameOf(second, 11), "quiet-neighbour-long");
  EXPECT_EQ(fake.nameReads(10), 1) << "one read per instance under way at a time";

  fake.releaseNameReads();
  settle();
  EXPECT_EQ(nameOf(counters.takeSnapshot(0), 10), "memory-locker-a-long");
  EXPECT_EQ(fake.nameReads(10), 1);
}

// One thread, one more when it is given up: the read held past its deadline is given up, its
// thread replaced, and the replacement reads the rest; once the limit is reached by stuck
// threads, nothing more is started and samples go on with command names.
class OneReadingThread : public HeldNames {
 protected:
  OneReadingThread() : HeldNames(1, 2) {}
};

TEST_F(OneReadingThread, OverdueReadIsGivenUpItsThreadReplacedWithinTheLimitAndRetriedLater) {
  // Three owners, served in turn from the lowest: 10 is read first.
  process(10, 1, "memory-locker-a", "memory-locker-a-long").holdNameReads = true;
  process(11, 2, "memory-locker-b", "memory-locker-b-long").holdNameReads = true;
  process(12, 3, "quiet-neighbour", "quiet-neighbour-long");
  EXPECT_EQ(nameOf(counters.takeSnapshot(0), 12), "quiet-neighbour");  // queued behind 10
  ASSERT_TRUE(fake.awaitHeldNameReads(1));
  EXPECT_EQ(launcher.launched(), 1u);

  clock.advance(2 * second);  // past the deadline of 10's read
  (void)counters.takeSnapshot(0);
  ASSERT_TRUE(fake.awaitHeldNameReads(2));  // the replacement took 11, held as well
  EXPECT_EQ(launcher.launched(), 2u);

  clock.advance(2 * second);
  const protocol::CounterSnapshot stalled = counters.takeSnapshot(0);
  EXPECT_EQ(nameOf(stalled, 12), "quiet-neighbour");
  EXPECT_EQ(launcher.launched(), 2u) << "two stuck threads are the limit";
  EXPECT_EQ(resolver.counts().stuck, 2u);
  EXPECT_EQ(resolver.counts().overdue, 2u);

  // The stuck reads come back: their results are dropped, one thread stays and reads 12.
  fake.releaseNameReads();
  settle();
  const protocol::CounterSnapshot back = counters.takeSnapshot(0);
  EXPECT_EQ(nameOf(back, 12), "quiet-neighbour-long");
  EXPECT_EQ(nameOf(back, 10), "memory-locker-a");
  EXPECT_EQ(fake.nameReads(10), 1) << "not asked again before the pause is over";

  clock.advance(Counters::longNameRetryNanoseconds);
  (void)counters.takeSnapshot(0);
  settle();
  EXPECT_EQ(nameOf(counters.takeSnapshot(0), 10), "memory-locker-a-long");
  EXPECT_EQ(fake.nameReads(10), 2);
  EXPECT_EQ(fake.nameReads(11), 2);
  EXPECT_EQ(launcher.launched(), 2u);
}

TEST_F(OneReadingThread, OwnersAreServedInTurnAndEachQueueIsCapped) {
  // The attacker's processes come first in the listing, the victim's one process last: served
  // in arrival order, the victim would wait behind every attacker read.
  process(10, 1001, "attacker-proces", "attacker-process-long").holdNameReads = true;
  (void)counters.takeSnapshot(1002);
  ASSERT_TRUE(fake.awaitHeldNameReads(1));  // the one thread is taken
  for (std::int32_t pid = 11; pid < 30; ++pid) process(pid, 1001, "attacker-proces", "attacker-process-long");
  process(50, 1002, "victim-process-", "victim-process-long");
  (void)counters.takeSnapshot(1002);
  EXPECT_EQ(resolver.counts().refused, 19u - 8u) << "eight of the attacker's queued, the rest turned away";
  EXPECT_EQ(resolver.counts().queued, 9u);

  fake.releaseNameReads();
  settle();
  const std::vector<std::int32_t> order = fake.nameReadOrder();
  ASSERT_EQ(order.size(), 10u);
  EXPECT_EQ(order[1], 50) << "the victim's read comes next, not after the attacker's queue";
  EXPECT_EQ(nameOf(counters.takeSnapshot(1002), 50), "victim-process-long");
}

TEST_F(OneReadingThread, OwnerHoldingAStuckThreadIsServedNoMoreUntilItComesBack) {
  process(10, 1001, "attacker-proces", "attacker-process-long").holdNameReads = true;
  process(11, 1001, "attacker-other-", "attacker-other-long").holdNameReads = true;
  (void)counters.takeSnapshot(0);
  ASSERT_TRUE(fake.awaitHeldNameReads(1));
  clock.advance(2 * second);
  (void)counters.takeSnapshot(0);
  EXPECT_EQ(resolver.counts().overdue, 1u);
  EXPECT_EQ(launcher.launched(), 1u) << "no replacement for the attacker's own next read";

  process(50, 1002, "victim-process-", "victim-process-long");
  (void)counters.takeSnapshot(1002);  // the victim's read gets a thread of its own
  awaitCounts([](const NameResolver::Counts& counts) { return counts.reads == 1; });
  EXPECT_EQ(nameOf(counters.takeSnapshot(1002), 50), "victim-process-long");
  EXPECT_EQ(launcher.launched(), 2u);
  EXPECT_EQ(fake.nameReads(11), 0);

  fake.releaseNameReads();  // the stuck read comes back: the attacker is served again
  awaitCounts([](const NameResolver::Counts& counts) { return counts.reads == 2; });
  EXPECT_EQ(nameOf(counters.takeSnapshot(1001), 11), "attacker-other-long");
}

TEST_F(LongNames, RenamingInstanceIsNamedAgainABoundedNumberOfTimes) {
  auto& renamer = process(10, 1001, "renamer-0000000", "renamer-long-0");
  process(11, 1001, "steady-process-", "steady-process-long");
  std::string lastShown;
  for (int round = 1; round <= 20; ++round) {
    lastShown = nameOf(counters.takeSnapshot(1001), 10);
    settle();
    const std::string suffix = std::to_string(round);
    renamer.comm("renamer-" + std::string(7 - suffix.size(), '0') + suffix);
    renamer.longName = "renamer-long-" + suffix;
    ++renamer.usage.programMark;  // as a new command name changes it
  }
  EXPECT_EQ(fake.bsdQueries(10), 1 + Counters::maximumRemakes);
  EXPECT_EQ(fake.nameReads(10), Counters::maximumLongNameReads);
  // The identity of the last remake stands until the instance ends.
  EXPECT_EQ(lastShown, "renamer-long-" + std::to_string(Counters::maximumRemakes));
  EXPECT_EQ(fake.bsdQueries(11), 1);
  EXPECT_EQ(fake.nameReads(11), 1);

  // A new instance under the same pid starts afresh.
  renamer.usage.ri_proc_start_abstime += 5;
  EXPECT_EQ(nameOf(counters.takeSnapshot(1001), 10), "renamer-long-20");
  EXPECT_EQ(fake.bsdQueries(10), 2 + Counters::maximumRemakes);
}

TEST_F(HeldNames, ReadAskedForBeforeAnExecIsNotTakenForTheNewProgram) {
  auto& p = process(10, 0, "before-the-exec", "before-the-exec-long");
  p.holdNameReads = true;
  (void)counters.takeSnapshot(0);
  ASSERT_TRUE(fake.awaitHeldNameReads(1));
  p.exec("after-the-exec-");  // new command name and mark while the old read is held
  EXPECT_EQ(nameOf(counters.takeSnapshot(0), 10), "after-the-exec-");
  fake.releaseNameReads();  // the old read comes back with the old program's name
  settle();
  p.longName = "after-the-exec-long";
  (void)counters.takeSnapshot(0);  // drops the old read's name, asks again
  settle();
  EXPECT_EQ(nameOf(counters.takeSnapshot(0), 10), "after-the-exec-long");
  EXPECT_EQ(fake.nameReads(10), 2);
}

// The sample waits for the names it shows, not for another user's slow read: were it to wait
// for that one, it would wait its whole 30 s and count a wait run out.
TEST_F(LongNames, SampleWaitsOnlyForTheNamesOfWhatItShows) {
  process(10, 1001, "attacker-proces", "attacker-process-long").holdNameReads = true;
  process(50, 1002, "victim-process-", "victim-process-long");
  EXPECT_EQ(nameOf(counters.takeSnapshot(1002), 50), "victim-process-long");
  EXPECT_EQ(resolver.counts().waitsRunOut, 0u);
  EXPECT_EQ(fake.nameReads(10), 1);
}

TEST_F(LongNames, NoThreadToReadLeavesCommandNamesAndNoWait) {
  launcher.refuse = true;
  process(10, 0, "long-helper-dae", "long-helper-daemon");
  EXPECT_EQ(nameOf(counters.takeSnapshot(0), 10), "long-helper-dae");  // would hang if it waited
  launcher.refuse = false;
  (void)counters.takeSnapshot(0);  // starts a thread for what is queued
  settle();
  EXPECT_EQ(nameOf(counters.takeSnapshot(0), 10), "long-helper-daemon");
}

TEST(NameResolverLifetime, DestructionDoesNotWaitForAReadStuckPastItsDeadline) {
  platform::fake::FakeClock clock;
  platform::fake::FakeProcessInfo fake;
  platform::Uptime uptime{clock};
  platform::fake::FakeThreadLauncher launcher;  // joins its threads after the release below
  auto& p = fake.add(10).comm("memory-locker-a");
  p.longName = "memory-locker-a-long";
  p.holdNameReads = true;
  {
    NameResolver::Limits limits = testLimits(1, 2, std::chrono::milliseconds(10));
    limits.readDeadlineNanoseconds = 10'000'000;  // what the destructor waits, in real time
    NameResolver resolver(std::shared_ptr<platform::ProcessNameReader>(std::shared_ptr<void>(), &fake), launcher,
                          uptime, limits);
    ASSERT_TRUE(resolver.submit({{10, 1}, p.usage.ri_proc_start_abstime, 0, 0}));
    ASSERT_TRUE(fake.awaitHeldNameReads(1));
  }  // returns with the read still held
  fake.releaseNameReads();
  EXPECT_EQ(fake.nameReads(10), 1);
}

}  // namespace
}  // namespace tessary
