#include "gate/verdict_cache.h"

#include <gtest/gtest.h>

namespace tessary::gate {
namespace {

FileVersion version(std::uint64_t inode) {
  FileVersion key;
  key.device = 1;
  key.inode = inode;
  key.size = 100;
  key.mtimeSeconds = 10;
  key.ctimeSeconds = 10;
  return key;
}

SignatureVerdict accepted(std::string identifier) {
  VerifiedSignature signature;
  signature.identifier = std::move(identifier);
  return signature;
}

TEST(VerdictCache, EveryPartOfTheKeyCounts) {
  VerdictCache cache;
  cache.store(version(1), accepted("a"));
  ASSERT_TRUE(cache.find(version(1)));
  EXPECT_EQ(cache.find(version(1))->value().identifier, "a");
  const std::vector<std::function<void(FileVersion&)>> changes = {
      [](FileVersion& k) { k.device = 2; },           [](FileVersion& k) { k.inode = 2; },
      [](FileVersion& k) { k.size = 101; },           [](FileVersion& k) { k.mtimeSeconds = 11; },
      [](FileVersion& k) { k.mtimeNanoseconds = 1; }, [](FileVersion& k) { k.ctimeSeconds = 11; },
      [](FileVersion& k) { k.ctimeNanoseconds = 1; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto key = version(1);
    changes[i](key);
    EXPECT_FALSE(cache.find(key)) << "change " << i;
  }
}

TEST(VerdictCache, BoundedLeastRecentlyUsedFirst) {
  VerdictCache cache(2);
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
  VerdictCache cache;
  cache.store(version(1), Refusal::codeDigestMismatch);
  ASSERT_TRUE(cache.find(version(1)));
  EXPECT_EQ(cache.find(version(1))->error(), Refusal::codeDigestMismatch);
  // A read error says nothing about the file: the next peer's read may succeed.
  cache.store(version(2), Refusal::unreadable);
  EXPECT_FALSE(cache.find(version(2)));
}

}  // namespace
}  // namespace tessary::gate
