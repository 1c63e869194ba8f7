#include "gate/manifest.h"

#include <gtest/gtest.h>

namespace tessary::gate {
namespace {

const std::string digestHex(64, 'a');
const std::string good =
    "format=1\nidentifier=com.tessary.app\ndigest-alg=sha256\nsize=1234\ndigest=" + digestHex + "\n";

TEST(Manifest, RoundTripsExactly) {
  auto manifest = parseManifest(good);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->identifier, "com.tessary.app");
  EXPECT_EQ(manifest->size, 1234u);
  EXPECT_EQ(manifest->digest[0], 0xaa);
  EXPECT_EQ(formatManifest(*manifest), good);
}

TEST(Manifest, RefusesEveryOtherShape) {
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"no final newline", good.substr(0, good.size() - 1)},
      {"extra line", good + "extra=1\n"},
      {"format 2", replace(good, "format=1", "format=2")},
      {"other digest algorithm", replace(good, "sha256", "sha1")},
      {"keys out of order", replace(replace(good, "format=1\n", ""), "digest-alg", "format=1\ndigest-alg")},
      {"space before value", replace(good, "size=1234", "size= 1234")},
      {"negative size", replace(good, "size=1234", "size=-1")},
      {"leading zero", replace(good, "size=1234", "size=01234")},
      {"size overflows", replace(good, "size=1234", "size=18446744073709551616")},
      {"upper-case hex", replace(good, digestHex, std::string(64, 'A'))},
      {"short digest", replace(good, digestHex, std::string(62, 'a'))},
      {"identifier with a quote", replace(good, "com.tessary.app", "com\"x")},
      {"identifier with a space", replace(good, "com.tessary.app", "com tessary")},
      {"empty identifier", replace(good, "com.tessary.app", "")},
      {"carriage returns", replace(good, "format=1\n", "format=1\r\n")},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parseManifest(text)) << name;
}

}  // namespace
}  // namespace tessary::gate
