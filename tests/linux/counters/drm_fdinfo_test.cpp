/*
 * Parses literal fdinfo texts into one DRM client's id and summed engine time, or nothing where no
 * client id appears, then adds such pairs into a per-process total. No device or procfs tree is
 * involved, so each expected sum follows from the literals alone.
 */
#include "platform/linux/drm_fdinfo_parse.h"

#include <gtest/gtest.h>

namespace tessary::platform::linux_os::drm {
namespace {

const char* const amdClient =
    "pos:\t0\nflags:\t02100002\nmnt_id:\t24\nino:\t1073\ndrm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\n"
    "drm-client-id:\t17\ndrm-memory-vram:\t12 KiB\ndrm-engine-gfx:\t1500 ns\ndrm-engine-compute:\t250 ns\n"
    "drm-engine-capacity-gfx:\t2\ndrm-engine-dec:\t0 ns\n";

TEST(DrmFdinfo, SumsEnginesAndIgnoresCapacityAndMemory) {
  const std::optional<ClientUsage> client = parseFdinfo(amdClient);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->clientId, 17u);
  // 1500 gfx + 250 compute + 0 dec; counting the capacity line as time would give 1752.
  EXPECT_EQ(client->engineNanoseconds, 1750u);
}

TEST(DrmFdinfo, TextsThatAreNoClientOrHoldGarbage) {
  EXPECT_EQ(parseFdinfo("pos:\t0\nflags:\t02\nmnt_id:\t3\n"), std::nullopt);  // an ordinary file
  EXPECT_EQ(parseFdinfo(""), std::nullopt);
  // A value that is no number and a line without a colon add nothing, yet the client survives with
  // copy's 9 ns.
  const std::optional<ClientUsage> odd = parseFdinfo("drm-client-id:\t3\ndrm-engine-gfx:\tlots\ndrm-engine-x\ndrm-engine-copy:\t9 ns\n");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->engineNanoseconds, 9u);
  const std::optional<ClientUsage> cut = parseFdinfo("drm-client-id:\t4\ndrm-engine-gfx:\t12");  // ends mid-line
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->engineNanoseconds, 12u);
}

TEST(DrmFdinfo, EachClientCountsOncePerProcess) {
  ProcessGpuTime total;
  EXPECT_FALSE(total.hasClient());
  total.add({17, 1750});
  total.add({17, 1750});  // the same client through a duplicated descriptor
  // A new id adds its time: 1750 + 50 = 1800, where counting the repeat would give 3550.
  total.add({18, 50});
  EXPECT_TRUE(total.hasClient());
  EXPECT_EQ(total.nanoseconds(), 1800u);
}

// Sums hold at the largest value instead of wrapping to small ones.
TEST(DrmFdinfo, HugeEngineTimesSaturate) {
  constexpr std::uint64_t most = ~std::uint64_t{0};
  // The gfx value is already 2^64 - 1, so a plain add of 2 would wrap to 1.
  const std::optional<ClientUsage> client =
      parseFdinfo("drm-client-id:\t1\ndrm-engine-gfx:\t18446744073709551615 ns\ndrm-engine-copy:\t2 ns\n");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->engineNanoseconds, most);
  ProcessGpuTime total;
  total.add({1, 5});
  // The total across clients has its own cap: 5 + (most - 1) would wrap to 3.
  total.add({2, most - 1});
  EXPECT_EQ(total.nanoseconds(), most);
}

}  // namespace
}  // namespace tessary::platform::linux_os::drm
