// The identity of a process instance is asked of the system once and kept while the instance
// appears in every sample.
#include "counters_fixture.h"

namespace tessary {
namespace {

// Samples a fake process table through Counters and checks, by counting the identity queries for a
// pid, when a stored identity is reused and when it is made again. The sampling tests take one
// snapshot to fill the cache, change the fake process, then take another, so the order of these
// steps is what they test. Reuse needs the same pid, start and program mark, and the entry must
// have survived the sample before. The later tests pass resolveIdentity a map of their own to
// check naming and replacement without a walk, and the last one checks the key's equality and
// hash.
TEST_F(CountersTest, ProcessSeenInTwoSamplesRunningOneProgramIsQueriedOnce) {
  process(10, 0, "first-name");
  counters.takeSnapshot(0);
  fake.find(10)->comm("renamed");  // the same program mark: the cache is not asked again
  const protocol::CounterSnapshot second = counters.takeSnapshot(0);
  EXPECT_EQ(fake.bsdQueries(10), 1);
  ASSERT_EQ(ids(second), std::vector<std::int32_t>{10});
  EXPECT_EQ(second.processes[0].name, "first-name");
}

TEST_F(CountersTest, ProcessThatExecsBetweenSamplesHasItsNewNameInTheSecond) {
  process(10, 0, "bash");
  // The control: it never changes, so its single query shows that the exec of 10 does not cost
  // other processes their entries.
  process(11, 0, "stays");
  EXPECT_EQ(find(counters.takeSnapshot(0), 10)->name, "bash");
  fake.find(10)->exec("sleep");  // same pid, same start
  const protocol::CounterSnapshot second = counters.takeSnapshot(0);
  ASSERT_NE(find(second, 10), nullptr);
  EXPECT_EQ(find(second, 10)->name, "sleep");
  EXPECT_EQ(find(second, 10)->start, 1010u);
  EXPECT_EQ(fake.bsdQueries(10), 2);
  EXPECT_EQ(fake.bsdQueries(11), 1);
  EXPECT_EQ(counters.identitiesForTesting().size(), 2u);  // one entry per instance, made again
}

TEST_F(CountersTest, OwnerIsReadAtEverySampleNotFromTheCache) {
  process(10, 0, "service");  // starts as root, visible to everyone
  EXPECT_EQ(ids(counters.takeSnapshot(1001)), std::vector<std::int32_t>{10});
  fake.find(10)->userID(1002);  // drops to another user, no exec
  // Had the owner come from the cached identity, 1001 would still be shown a process that now
  // belongs to 1002.
  EXPECT_TRUE(ids(counters.takeSnapshot(1001)).empty());
  EXPECT_EQ(ids(counters.takeSnapshot(1002)), std::vector<std::int32_t>{10});
  fake.find(10)->userID(0);
  EXPECT_EQ(ids(counters.takeSnapshot(1001)), std::vector<std::int32_t>{10});
  EXPECT_EQ(fake.bsdQueries(10), 1);  // the identity stayed cached throughout
}

TEST_F(CountersTest, ReusedPidWithAnotherStartIsQueriedAfresh) {
  process(10, 0, "old");
  counters.takeSnapshot(0);
  fake.find(10)->comm("new");
  // The pid stays 10, but start is part of the key, so the lookup misses. The new comm alone would
  // not cause a second query.
  fake.find(10)->usage.ri_proc_start_abstime += 50;
  const protocol::CounterSnapshot second = counters.takeSnapshot(0);
  EXPECT_EQ(fake.bsdQueries(10), 2);
  EXPECT_EQ(second.processes.at(0).name, "new");
  EXPECT_EQ(counters.identitiesForTesting().size(), 1u);  // the old instance is gone
}

TEST_F(CountersTest, ProcessMissingFromOneSampleOrSkippedIsQueriedAgain) {
  process(10, 0);
  process(11, 0);
  counters.takeSnapshot(0);
  // A nonzero result skips the process although it is still listed. Its entry is then dropped just
  // as that of 11 is, so both need a second query once they are back.
  fake.find(10)->rusageResult = 3;  // usage unreadable in this sample
  fake.remove(11);                  // gone from this sample
  const protocol::CounterSnapshot second = counters.takeSnapshot(0);
  EXPECT_TRUE(ids(second).empty());
  EXPECT_TRUE(counters.identitiesForTesting().empty());
  fake.find(10)->rusageResult = 0;
  process(11, 0);
  EXPECT_EQ(ids(counters.takeSnapshot(0)), (std::vector<std::int32_t>{10, 11}));
  EXPECT_EQ(fake.bsdQueries(10), 2);
  EXPECT_EQ(fake.bsdQueries(11), 2);
}

TEST_F(CountersTest, FailedBsdQueryLeavesProcessOutAndRetriesNextSample) {
  process(10, 0).bsdResult = 120;  // anything but the full record
  EXPECT_TRUE(counters.takeSnapshot(0).processes.empty());
  fake.find(10)->bsdResult = sizeof(platform::ProcBsdInfo);
  EXPECT_EQ(ids(counters.takeSnapshot(0)), std::vector<std::int32_t>{10});
  // The failed attempt counts as one of the two. It left nothing in the cache, so the second
  // sample had to ask again.
  EXPECT_EQ(fake.bsdQueries(10), 2);
}

TEST_F(CountersTest, NameRules) {
  struct Case {
    const char* what;
    std::string name, comm;
    std::optional<std::string> path;
    std::string expectedName;
    std::optional<std::string> expectedExecutable;
    int expectedPathQueries;
  };
  // The lengths lie around the limit of 31 bytes, from which a name may have been cut: 30 skips
  // the path lookup, 31 and 32 make it.
  const std::string n30(30, 'a'), n31(31, 'b'), n32(32, 'c');
  // The path's last component becomes the executable name if it begins with the name and is
  // longer. A trailing slash is ignored: "/opt/" + n32 + "x/" gives n32 + "x". The length is taken
  // after invalid bytes are replaced: 29 letters and \xFF are 30 raw bytes, but the three-byte
  // replacement makes 32, so the path is looked up.
  const Case cases[] = {
      {"empty name falls back to comm", "", "sevenby", std::string("/bin/sevenbyte-long"), "sevenby", std::nullopt, 0},
      {"both empty", "", "", std::nullopt, "", std::nullopt, 0},
      {"30 bytes never looks up the path", n30, "x", "/usr/bin/" + n30 + "-more", n30, std::nullopt, 0},
      {"31 bytes extended by the path", n31, "x", "/usr/bin/" + n31 + "-more", n31, n31 + "-more", 1},
      {"32 bytes without NUL are all the name", n32 + "ignored", "x", "/opt/" + n32 + "x/", n32, n32 + "x", 1},
      {"component equal to the name", n31, "x", "/usr/bin/" + n31, n31, std::nullopt, 1},
      {"component not beginning with the name", n31, "x", "/usr/bin/other-" + n31, n31, std::nullopt, 1},
      {"path lookup fails", n31, "x", std::nullopt, n31, std::nullopt, 1},
      {"invalid byte counts three toward the 31", std::string(29, 'd') + "\xFF", "x",
       "/bin/" + std::string(29, 'd') + "\xEF\xBF\xBD" + "z", std::string(29, 'd') + "\xEF\xBF\xBD",
       std::string(29, 'd') + "\xEF\xBF\xBD"
                              "z",
       1},
      {"comm only, invalid bytes", "", "ab\xC3", std::nullopt, "ab\xEF\xBF\xBD", std::nullopt, 0},
  };
  std::int32_t pid = 100;
  for (const Case& c : cases) {
    auto& p = process(pid, 0).name(c.name).comm(c.comm);
    p.path = c.path;
    // An empty map and a new pid for each case keep the entries and the query counts of one case
    // out of the next.
    counters::Counters::IdentityMap fresh;
    const counters::Counters::Identity* identity =
        counters.resolveIdentity(pid, counters::Counters::Key{pid, 1}, p.usage, fresh);
    ASSERT_NE(identity, nullptr) << c.what;
    EXPECT_EQ(identity->name(), c.expectedName) << c.what;
    EXPECT_EQ(identity->executableName(), c.expectedExecutable) << c.what;
    EXPECT_EQ(fake.pathQueries(pid), c.expectedPathQueries) << c.what;
    EXPECT_EQ(fresh.size(), 1u) << c.what;
    ++pid;
  }
}

TEST_F(CountersTest, ResolveIdentityReplacesEntryAndLeavesFreshAloneOnFailure) {
  const platform::RusageInfo usage = process(5, 0, "five").usage;
  counters::Counters::IdentityMap fresh;
  // Sits under the very key resolved below, so the call must query and overwrite it, not return
  // what it finds. The entry for 6 is there to be left untouched.
  fresh[counters::Counters::Key{5, 1}].identity = counters::Counters::Identity{"stale", std::nullopt};
  fresh[counters::Counters::Key{6, 1}].identity = counters::Counters::Identity{"other", std::nullopt};
  ASSERT_NE(counters.resolveIdentity(5, counters::Counters::Key{5, 1}, usage, fresh), nullptr);
  EXPECT_EQ(fresh.at(counters::Counters::Key{5, 1}).identity.name(), "five");
  // No process 99 was added, so its query fails. The size of 2 below shows that no empty entry is
  // left behind for it.
  EXPECT_EQ(counters.resolveIdentity(99, counters::Counters::Key{99, 1}, usage, fresh), nullptr);
  EXPECT_EQ(fresh.size(), 2u);
}

TEST(CountersKey, EqualityNeedsBothFieldsAndHashTellsThemApart) {
  const counters::Counters::KeyHash hash;
  // The parentheses around the braces are needed: the preprocessor would otherwise split the
  // macro's arguments at the comma inside them.
  EXPECT_EQ(counters::Counters::Key({1, 2}), counters::Counters::Key({1, 2}));
  EXPECT_NE(counters::Counters::Key({1, 2}), counters::Counters::Key({1, 3}));
  EXPECT_NE(counters::Counters::Key({1, 2}), counters::Counters::Key({2, 2}));
  // A plain sum or exclusive or of the fields would give 3 for both keys and fail here.
  EXPECT_NE(hash({1, 2}), hash({2, 1}));  // id and start are not combined symmetrically
  EXPECT_EQ(hash({-4, 99}), hash({-4, 99}));
}

}  // namespace
}  // namespace tessary
