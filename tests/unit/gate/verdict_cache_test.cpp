#include "gate/verdict_cache.h"

#include <gtest/gtest.h>

namespace tessary::platform::codesign {
namespace {

gate::FileVersion version(std::uint64_t inode) {
  gate::FileVersion key;
  key.device = 1;
  key.inode = inode;
  key.size = 100;
  key.mtimeSeconds = 10;
  key.ctimeSeconds = 10;
  return key;
}

gate::SignatureVerdict accepted(std::string identifier) {
  gate::SignatureVerdict verdict;
  verdict.signature.identifier = std::move(identifier);
  return verdict;
}

TEST(VerdictCache, EveryPartOfTheKeyCounts) {
  gate::VerdictCache cache;
  cache.store(version(1), accepted("a"));
  ASSERT_TRUE(cache.find(version(1)));
  EXPECT_EQ(cache.find(version(1))->signature.identifier, "a");
  const std::vector<std::function<void(gate::FileVersion&)>> changes = {
      [](gate::FileVersion& k) { k.device = 2; },        [](gate::FileVersion& k) { k.inode = 2; },
      [](gate::FileVersion& k) { k.size = 101; },        [](gate::FileVersion& k) { k.mtimeSeconds = 11; },
      [](gate::FileVersion& k) { k.mtimeNanoseconds = 1; }, [](gate::FileVersion& k) { k.ctimeSeconds = 11; },
      [](gate::FileVersion& k) { k.ctimeNanoseconds = 1; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto key = version(1);
    changes[i](key);
    EXPECT_FALSE(cache.find(key)) << "change " << i;
  }
}

TEST(VerdictCache, BoundedLeastRecentlyUsedFirst) {
  gate::VerdictCache cache(2);
  cache.store(version(1), accepted("1"));
  cache.store(version(2), accepted("2"));
  ASSERT_TRUE(cache.find(version(1)));  // 2 is now the oldest
  cache.store(version(3), accepted("3"));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.find(version(1)));
  EXPECT_FALSE(cache.find(version(2)));
  EXPECT_TRUE(cache.find(version(3)));
}

TEST(VerdictCache, KeepsRefusalsButNotTransientOutcomes) {
  gate::VerdictCache cache;
  gate::SignatureVerdict refused;
  refused.refusal = gate::Refusal::codeDigestMismatch;
  cache.store(version(1), refused);
  EXPECT_EQ(cache.find(version(1))->refusal, gate::Refusal::codeDigestMismatch);
  gate::SignatureVerdict transient;
  transient.refusal = gate::Refusal::unreadable;
  transient.cacheable = false;
  cache.store(version(2), transient);
  EXPECT_FALSE(cache.find(version(2)));
}

}  // namespace
}  // namespace tessary::platform::codesign
