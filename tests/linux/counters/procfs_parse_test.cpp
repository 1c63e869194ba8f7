/*
 * Feeds literal procfs text to the parsers and checks the values they return, so no live process
 * or /proc is needed. Well-formed input must give exact numbers, while cut or non-numeric input
 * must give an empty optional, or for the status footprint count as zero. Sizes too large for 64
 * bits must stop at the maximum. The tests share no mutable state and can run in any order.
 */
#include "platform/linux/procfs_parse.h"

#include <gtest/gtest.h>

namespace tessary::platform::linux_os::procfs {
namespace {

// The state letter S is field 3 of a stat line, so 11 lands on field 14 (user ticks), 22 on field
// 15 (system ticks) and 123456 on field 22 (start). Adding or removing a number shifts these and
// breaks the expectations below.
const std::string statTail = " S 1 2 3 4 5 6 7 8 9 10 11 22 33 44 55 66 77 88 123456 1 2 3\n";

TEST(ProcfsStat, ParsesTimesAndStartAfterTheLastParenthesis) {
  struct Case {
    std::string text;
    std::optional<std::string> comm;
  };
  const Case cases[] = {
      {"42 (bash)" + statTail, "bash"},
      {"42 (a) b (c))" + statTail, "a) b (c)"},  // a name may hold ") " itself
      {"42 ()" + statTail, ""},
      {"42 (bash) S 1 2 3 4 5 6 7 8 9 10 11 22 33", std::nullopt},  // cut short
      {"42 (bash) S 1 2 3 4 5 6 7 8 9 10 x 22 33 44 55 66 77 88 99 1", std::nullopt},  // utime not a number
      {"garbage", std::nullopt},
      {"", std::nullopt},
      {"42 )bash(" + statTail, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<StatFields> fields = parseStat(c.text);
    ASSERT_EQ(fields.has_value(), c.comm.has_value()) << c.text;
    if (!fields) continue;
    EXPECT_EQ(fields->comm, *c.comm);
    EXPECT_EQ(fields->userTicks, 11u);
    EXPECT_EQ(fields->systemTicks, 22u);
    EXPECT_EQ(fields->startTicks, 123456u);
  }
}

TEST(ProcfsStatus, EffectiveUidAndFootprint) {
  const StatusFields full = parseStatus(
      "Name:\tx\nUid:\t1000\t1001\t1002\t1003\nVmRSS:\t 900 kB\nRssAnon:\t 100 kB\nVmPTE:\t 8 kB\nVmSwap:\t  20 kB\n");
  EXPECT_EQ(full.effectiveUid, std::optional<std::uint32_t>(1001));
  // Only RssAnon and VmSwap add up, 100 + 20 kB; VmRSS and VmPTE leave the result unchanged.
  EXPECT_EQ(full.footprintBytes, 120u * 1024);
  const StatusFields kernelThread = parseStatus("Name:\tkworker\nUid:\t0\t0\t0\t0\n");
  EXPECT_EQ(kernelThread.effectiveUid, std::optional<std::uint32_t>(0));
  EXPECT_EQ(kernelThread.footprintBytes, 0u);
  // The last entry is 2^32, one more than a 32-bit uid can hold, and must be refused rather than
  // wrapped to 0, which is root.
  for (const char* broken : {"", "Uid:\t1\n", "Uid:\t1\tx\n", "Uid:\t1\t4294967296\n"}) {
    EXPECT_EQ(parseStatus(broken).effectiveUid, std::nullopt) << broken;
  }
  EXPECT_EQ(parseStatus("RssAnon:\tlots kB\nVmSwap:\t4 kB\n").footprintBytes, 4096u);
}

// Figures near the 64-bit range hold at the largest value instead of wrapping to small ones.
TEST(ProcfsStatusStatm, HugeFiguresSaturate) {
  constexpr std::uint64_t most = ~std::uint64_t{0};
  EXPECT_EQ(parseStatus("RssAnon:\t18014398509481983 kB\nVmSwap:\t18014398509481983 kB\n").footprintBytes, most);
  // 18014398509481983 is 2^54 - 1, so its bytes come to 2^64 - 1024; one more kB reaches exactly
  // 2^64 and would wrap to 0.
  EXPECT_EQ(parseStatus("RssAnon:\t18014398509481983 kB\nVmSwap:\t1 kB\n").footprintBytes, most);
  EXPECT_EQ(parseStatmPrivateBytes("1 18446744073709551615 1\n", 4096), std::optional<std::uint64_t>(most));
  EXPECT_EQ(parseStatmPrivateBytes("1 4503599627370496 0\n", 4096), std::optional<std::uint64_t>(most));
  // The largest page count that still fits: 2^52 - 1 pages of 4096 bytes are 2^64 - 4096, returned
  // unsaturated.
  EXPECT_EQ(parseStatmPrivateBytes("1 4503599627370495 0\n", 4096), std::optional<std::uint64_t>(most - 4095));
}

TEST(ProcfsStatmMeminfoIo, ParseOrRefuse) {
  // Private pages are the second figure less the third: 405 - 377 = 28.
  EXPECT_EQ(parseStatmPrivateBytes("765 405 377 5 0 123 0\n", 4096), std::optional<std::uint64_t>(28u * 4096));
  EXPECT_EQ(parseStatmPrivateBytes("0 0 0 0 0 0 0\n", 4096), std::optional<std::uint64_t>(0));
  EXPECT_EQ(parseStatmPrivateBytes("765 405", 4096), std::nullopt);
  EXPECT_EQ(parseStatmPrivateBytes("junk", 4096), std::nullopt);

  EXPECT_TRUE(parseSwapConfigured("MemTotal: 1 kB\nSwapTotal:    2048 kB\n"));
  EXPECT_FALSE(parseSwapConfigured("SwapTotal:       0 kB\n"));
  EXPECT_FALSE(parseSwapConfigured(""));

  const std::optional<IoFields> io = parseIo("rchar: 5\nwchar: 6\nread_bytes: 4096\nwrite_bytes: 8192\ncancelled_write_bytes: 0\n");
  ASSERT_TRUE(io);
  EXPECT_EQ(io->readBytes, 4096u);
  EXPECT_EQ(io->writeBytes, 8192u);
  EXPECT_EQ(parseIo("read_bytes: 4096\n"), std::nullopt);
  EXPECT_EQ(parseIo("read_bytes: x\nwrite_bytes: 1\n"), std::nullopt);
}

TEST(ProcfsFullName, BaseNameOfFirstArgumentOnlyWhereItExtendsACutComm) {
  using namespace std::string_literals;
  struct Case {
    std::string cmdline, comm, expected;
  };
  // The s suffix keeps the NUL bytes that separate arguments; a plain literal would end at the
  // first one and lose --flag.
  const Case cases[] = {
      {"/usr/lib/tool/long-helper-daemon-name\0--flag\0"s, "long-helper-dae", "long-helper-daemon-name"},
      {"long-helper-daemon-name"s, "long-helper-dae", "long-helper-daemon-name"},
      {"/usr/bin/bash\0"s, "bash", ""},                                    // comm not cut
      {"/usr/bin/other-long-name-here\0"s, "long-helper-dae", ""},         // renamed itself
      {"/usr/bin/long-helper-dae\0"s, "long-helper-dae", ""},              // nothing beyond comm
      {""s, "long-helper-dae", ""},                                        // kernel thread, zombie
      {"/opt/long-helper-daemon-name/\0"s, "long-helper-dae", "long-helper-daemon-name"},
  };
  for (const Case& c : cases) EXPECT_EQ(fullNameExtendingComm(c.cmdline, c.comm), c.expected) << c.cmdline;
}

}  // namespace
}  // namespace tessary::platform::linux_os::procfs
