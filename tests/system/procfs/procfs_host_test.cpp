// The parsers of the files about the whole machine (/proc/stat, meminfo, loadavg, uptime),
// each case written into a small tree like /proc and read back through ProcfsRoot.
#include "system/procfs_host.h"

#include <gtest/gtest.h>

#include "proc_tree.h"

namespace tessary::system {
namespace {

template <class Read>
auto readBack(const char* file, const std::string& text, Read read) {
  ProcTree tree;
  tree.write(file, text);
  return read(ProcfsRoot(tree.root()));
}

TEST(ProcfsCpuStat, EveryCpuLineWithItsNumber) {
  const std::string text =
      "cpu  100 20 30 400 5 6 7 8 9 10\n"
      "cpu0 50 10 15 200 2 3 3 4 4 5\n"
      "cpu3 50 10 15 200 3 3 4 4 5 5\n"  // cpu1 and cpu2 offline: no lines
      "intr 123 0 0\nctxt 9\nbtime 1700000000\nprocesses 77\n";
  const Result<CpuStat, ReadError> stat = readBack("stat", text, readCpuStat);
  ASSERT_TRUE(stat.ok());
  const CpuTimes& all = stat.value().all;
  EXPECT_EQ(all.user, 100u);
  EXPECT_EQ(all.guestNice, 10u);
  // Guest time is already in user and nice: counted once.
  EXPECT_EQ(all.total(), 100u + 20 + 30 + 400 + 5 + 6 + 7 + 8 - 9 - 10);
  EXPECT_EQ(all.idleAll(), 405u);
  ASSERT_EQ(stat.value().cpus.size(), 2u);
  EXPECT_EQ(stat.value().cpus[0].number, 0u);
  EXPECT_EQ(stat.value().cpus[1].number, 3u);
  EXPECT_EQ(stat.value().cpus[1].times.iowait, 3u);
}

TEST(ProcfsCpuStat, OlderKernelsWriteFewerFiguresButNeverTooFew) {
  struct Case {
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {"cpu 1 2 3 4\ncpu0 1 2 3 4\n", true},  // Linux 2.4: four figures
      {"cpu 1 2 3 4 5 6 7\n", true},          // no steal, no guests
      {"cpu 1 2 3\n", false},
      {"cpu0 1 2 3 4\n", false},  // no line for all CPUs
      {"cpu 1 2 3 4\ncpux 1 2 3 4\n", false},
      {"cpu 1 2 -3 4\n", false},
      {"cpu 1 2 3 4\ncpu0 1 2 3 18446744073709551616\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const Result<CpuStat, ReadError> stat = readBack("stat", c.text, readCpuStat);
    EXPECT_EQ(stat.ok(), c.parses) << c.text;
    if (!c.parses) {
      EXPECT_EQ(stat.error(), ReadError::malformed) << c.text;
    }
  }
  // Figures that add up past what a counter holds stay at the largest, not a small number.
  CpuTimes huge;
  huge.user = ~0ULL;
  huge.idle = 5;
  EXPECT_EQ(huge.total(), ~0ULL);
}

TEST(ProcfsMeminfo, UsedAndCacheFromTheKernelsLines) {
  const std::string text =
      "MemTotal:       16000 kB\nMemFree:         2000 kB\nMemAvailable:    9000 kB\n"
      "Buffers:          500 kB\nCached:          6000 kB\nSwapCached:        10 kB\n"
      "Shmem:            700 kB\nSReclaimable:     400 kB\nSwapTotal:       4000 kB\n"
      "SwapFree:        3000 kB\n";
  const Result<MemoryInfo, ReadError> info = readBack("meminfo", text, readMeminfo);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value().total, 16000u * 1024);
  EXPECT_EQ(info.value().cached, 6000u * 1024);  // not SwapCached's line
  EXPECT_EQ(info.value().used(), 7000u * 1024);
  // Buffers, page cache and reclaimable slab (6,900 kB), cut to what is neither used nor free.
  EXPECT_EQ(info.value().cache(), 6900u * 1024);
  EXPECT_EQ(info.value().swapUsed(), 1000u * 1024);

  // Before MemAvailable: free, buffers and the page cache but shared memory are available.
  const std::string old = "MemTotal: 16000 kB\nMemFree: 2000 kB\nBuffers: 500 kB\nCached: 6000 kB\nShmem: 700 kB\n";
  const Result<MemoryInfo, ReadError> older = readBack("meminfo", old, readMeminfo);
  ASSERT_TRUE(older.ok());
  EXPECT_FALSE(older.value().available);
  EXPECT_EQ(older.value().used(), (16000u - 2000 - 500 - 5300) * 1024);
  EXPECT_EQ(older.value().swapUsed(), 0u);

  EXPECT_EQ(readBack("meminfo", "MemFree: 2000 kB\n", readMeminfo).error(), ReadError::malformed);
  // Figures that contradict each other give no underflow.
  const Result<MemoryInfo, ReadError> odd =
      readBack("meminfo", "MemTotal: 100 kB\nMemFree: 200 kB\nMemAvailable: 300 kB\nSwapTotal: 1 kB\nSwapFree: 2 kB\n",
               readMeminfo);
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd.value().used(), 0u);
  EXPECT_EQ(odd.value().cache(), 0u);
  EXPECT_EQ(odd.value().swapUsed(), 0u);
}

TEST(ProcfsLoadavgAndUptime, FiguresOrNothing) {
  const Result<LoadAverage, ReadError> load = readBack("loadavg", "0.52 1.50 12.25 3/1234 5678\n", readLoadavg);
  ASSERT_TRUE(load.ok());
  EXPECT_DOUBLE_EQ(load.value().one, 0.52);
  EXPECT_DOUBLE_EQ(load.value().fifteen, 12.25);
  EXPECT_EQ(load.value().runnable, 3u);
  EXPECT_EQ(load.value().tasks, 1234u);
  for (const char* bad : {"0.52 1.50\n", "0.52 1.50 x 3/4 5\n", "0.5 0.5 0.5 34 5\n", "0.5 0.5 0.5 3/x 5\n",
                          "-1 0 0 1/1 1\n", "nan 0 0 1/1 1\n", ""}) {
    EXPECT_EQ(readBack("loadavg", bad, readLoadavg).error(), ReadError::malformed) << bad;
  }
  const Result<double, ReadError> uptime = readBack("uptime", "12345.67 54321.00\n", readUptime);
  ASSERT_TRUE(uptime.ok());
  EXPECT_DOUBLE_EQ(uptime.value(), 12345.67);
  EXPECT_EQ(readBack("uptime", "soon\n", readUptime).error(), ReadError::malformed);
  ProcTree empty;
  EXPECT_EQ(readUptime(ProcfsRoot(empty.root())).error(), ReadError::gone);
}

}  // namespace
}  // namespace tessary::system
