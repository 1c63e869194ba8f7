#include "platform/linux/smc_stand_in.h"

#include <gtest/gtest.h>

namespace tessary::platform::linux_os {
namespace {

using Layout = ParameterBlockLayout;
constexpr std::uint32_t tc0d = 0x54433044;
constexpr std::uint32_t sp78 = 0x73703738;

// Fields not set here stay zero, from the value initialisation. Command 9 asks for key information
// and needs no size; command 5 reads, and its size must equal the key's.
ParameterBlock request(std::uint8_t command, std::uint32_t key, std::uint32_t size) {
  ParameterBlock block{};
  storeLittleEndian<std::uint32_t>(block, Layout::key, key);
  storeLittleEndian<std::uint32_t>(block, Layout::dataSize, size);
  block[Layout::command] = command;
  return block;
}

TEST(SMCStandIn, AnswersKeyInformationAndReadsFromTheLookup) {
  int lookups = 0;
  bool readable = true;
  std::vector<std::uint8_t> value = {0x2A, 0x80};
  // Captures by reference, so the test can reset the count and switch readability between requests
  // without building a new lookup.
  KeyLookupFunction lookup = [&](std::uint32_t key, bool withValue) -> KeyLookup {
    ++lookups;
    if (!readable) return KeyFault::unreadable;
    if (key != tc0d) return KeyFault::missing;
    return SensorKey{sp78, 2, withValue ? value : std::vector<std::uint8_t>{}};
  };

  std::optional<ParameterBlock> info = answerSMCRequest(request(9, tc0d, 0), lookup);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)[Layout::result], 0);
  EXPECT_EQ(loadLittleEndian<std::uint32_t>(*info, Layout::key), tc0d);
  EXPECT_EQ(loadLittleEndian<std::uint32_t>(*info, Layout::dataSize), 2u);
  EXPECT_EQ(loadLittleEndian<std::uint32_t>(*info, Layout::dataType), sp78);

  std::optional<ParameterBlock> read = answerSMCRequest(request(5, tc0d, 2), lookup);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[Layout::result], 0);
  EXPECT_EQ((*read)[48], 0x2A);
  EXPECT_EQ((*read)[49], 0x80);
  // The two value bytes end at 49; the rest of the block must be zero, so nothing stale travels
  // with a reply.
  EXPECT_TRUE(std::all_of(read->begin() + 50, read->end(), [](std::uint8_t b) { return b == 0; }));

  // looksUp fixes the order of the checks: a bad command, or a read size of 0 or 33, is refused
  // before the lookup runs. Sizes 4 and 1 are refused only after it, since the key's own size of 2
  // must be known first.
  struct Refused {
    ParameterBlock block;
    std::uint8_t result;
    bool looksUp;
  };
  const Refused refused[] = {
      {request(8, tc0d, 2), smcResultBadCommand, false},
      {request(0, tc0d, 2), smcResultBadCommand, false},
      {request(5, tc0d, 0), smcResultBadArgument, false},
      {request(5, tc0d, 33), smcResultBadArgument, false},
      {request(5, tc0d, 0xFFFFFFFF), smcResultBadArgument, false},
      {request(5, tc0d, 4), smcResultSizeMismatch, true},
      {request(5, tc0d, 1), smcResultSizeMismatch, true},
      {request(9, 0x54433050, 0), smcResultKeyNotFound, true},
      {request(5, 0x54433050, 2), smcResultKeyNotFound, true},
  };
  for (const Refused& r : refused) {
    // Reset for each case, or an earlier case's lookup would count for this one.
    lookups = 0;
    std::optional<ParameterBlock> reply = answerSMCRequest(r.block, lookup);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[Layout::result], r.result) << int(r.block[Layout::command]);
    EXPECT_EQ(lookups > 0, r.looksUp);
  }

  // Unlike a missing key, which gets a reply with its own result code, this must yield an empty
  // optional for both commands.
  readable = false;
  EXPECT_FALSE(answerSMCRequest(request(9, tc0d, 0), lookup));
  EXPECT_FALSE(answerSMCRequest(request(5, tc0d, 2), lookup));
}

// A key whose value cannot travel in one block is refused already at the key information, so
// no successful reply announces a size that a read would then refuse.
TEST(SMCStandIn, KeyLargerThanABlockIsRefusedAtKeyInformation) {
  for (const std::uint32_t size : {32u, 33u, 0xFFFFu}) {
    const KeyLookupFunction lookup = [size](std::uint32_t, bool) -> KeyLookup { return SensorKey{sp78, size, {}}; };
    const std::optional<ParameterBlock> info = answerSMCRequest(request(9, tc0d, 0), lookup);
    ASSERT_TRUE(info);
    if (size <= Layout::maxDataSize) {
      EXPECT_EQ((*info)[Layout::result], 0) << size;
      EXPECT_EQ(loadLittleEndian<std::uint32_t>(*info, Layout::dataSize), size);
    } else {
      EXPECT_EQ((*info)[Layout::result], smcResultSizeMismatch) << size;
      // A refusal leaves the size at zero, so the caller is not told the oversized length.
      EXPECT_EQ(loadLittleEndian<std::uint32_t>(*info, Layout::dataSize), 0u) << size;
    }
  }
}

TEST(SMCStandIn, Sp78FromMillidegreesRoundsAndHoldsTheRange) {
  // The bytes are a big-endian signed count of 1/256 degree: 42500 gives 42.5 * 256 = 10880, or
  // 0x2A80. One millidegree is 0.256 of a step and rounds to 0, two are 0.512 and round to 1.
  // Values out of range stop at 0x7FFF or 0x8000, and INT64_MAX must not overflow on the way.
  const std::pair<std::int64_t, std::vector<std::uint8_t>> cases[] = {
      {45000, {0x2D, 0x00}},  {42500, {0x2A, 0x80}},   {-1000, {0xFF, 0x00}},    {-128000, {0x80, 0x00}},
      {200000, {0x7F, 0xFF}}, {-200000, {0x80, 0x00}}, {1, {0x00, 0x00}},        {2, {0x00, 0x01}},
      {125000, {0x7D, 0x00}}, {0, {0x00, 0x00}},       {INT64_MAX, {0x7F, 0xFF}}};
  for (const auto& [millidegrees, bytes] : cases) EXPECT_EQ(sp78FromMillidegrees(millidegrees), bytes) << millidegrees;
}

}  // namespace
}  // namespace tessary::platform::linux_os
