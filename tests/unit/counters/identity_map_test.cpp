// The identity cache's flat storage over sweeps: what a sweep visits or adds stays, sorted by
// instance whatever order the walk took; what it does not visit goes.
#include "counters/identity_map.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tessary {
namespace {

using counters::CachedIdentity;
using counters::IdentityMap;
using counters::ProcessKey;

CachedIdentity named(const std::string& name) {
  CachedIdentity cached;
  cached.identity = counters::Identity(name);
  return cached;
}

// Each step is one sweep: the keys visited in that order (an existing entry keeps its name; a
// missing one is added under the name "new-<id>"), then what the map must hold.
TEST(IdentityMap, SweepsKeepWhatTheyVisitOrAddAndDropTheRest) {
  struct Step {
    const char* what;
    std::vector<ProcessKey> visits;
    std::vector<std::pair<ProcessKey, std::string>> expected;
  };
  const std::vector<Step> steps = {
      {"cold, out of order",
       {{30, 1}, {10, 1}, {20, 1}},
       {{{10, 1}, "new-10"}, {{20, 1}, "new-20"}, {{30, 1}, "new-30"}}},
      {"warm, in order", {{10, 1}, {20, 1}, {30, 1}}, {{{10, 1}, "new-10"}, {{20, 1}, "new-20"}, {{30, 1}, "new-30"}}},
      {"one ended, one reused its id, one started between",
       {{10, 1}, {15, 2}, {30, 9}},
       {{{10, 1}, "new-10"}, {{15, 2}, "new-15"}, {{30, 9}, "new-30"}}},
      {"past several that ended", {{40, 1}, {30, 9}}, {{{30, 9}, "new-30"}, {{40, 1}, "new-40"}}},
      {"visited twice, out of order", {{40, 1}, {30, 9}, {40, 1}}, {{{30, 9}, "new-30"}, {{40, 1}, "new-40"}}},
      {"nothing listed", {}, {}},
  };
  IdentityMap map;
  for (const Step& step : steps) {
    map.beginSweep();
    for (const ProcessKey& key : step.visits) {
      if (map.visit(key) == nullptr) map.add(key, named("new-" + std::to_string(key.id)));
    }
    map.endSweep();
    ASSERT_EQ(map.size(), step.expected.size()) << step.what;
    for (const auto& [key, name] : step.expected) {
      ASSERT_NE(map.find(key), nullptr) << step.what << " " << key.id;
      EXPECT_EQ(map.find(key)->identity.name(), name) << step.what;
    }
  }
}

TEST(IdentityMap, AKeyAddedTwiceInASweepKeepsTheLaterAndEntriesOutsideSweepsStay) {
  IdentityMap map;
  map.beginSweep();
  map.add({7, 1}, named("first"));
  map.add({3, 1}, named("other"));
  map.add({7, 1}, named("second"));
  EXPECT_EQ(map.at({7, 1}).identity.name(), "second");  // found before the sweep ends too
  map.endSweep();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at({7, 1}).identity.name(), "second");
  EXPECT_THROW(map.at({7, 2}), std::out_of_range);

  map[{5, 1}].identity = counters::Identity("made");  // outside a sweep
  EXPECT_EQ(map.take({3, 1})->identity.name(), "other");
  EXPECT_EQ(map.take({3, 1}), std::nullopt);
  EXPECT_EQ(map.count({5, 1}), 1u);
  map.beginSweep();
  EXPECT_NE(map.visit({5, 1}), nullptr);
  EXPECT_NE(map.visit({7, 1}), nullptr);
  map.endSweep();
  EXPECT_EQ(map.size(), 2u);
}

}  // namespace
}  // namespace tessary
