// Each procfs file's parser, case by case: every case is written into a small tree laid out
// like /proc and read back through the process's directory, so that the read and the parse
// are checked together.
#include <gtest/gtest.h>

#include <limits>

#include "proc_tree.h"

namespace tessary::system {
namespace {

using namespace std::string_literals;

constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

// The fields after the name, utime 11, stime 22, starttime 123456, startstack 4242 (field 28).
const std::string statTail = " S 1 2 3 4 5 6 7 8 9 10 11 22 33 44 55 66 77 88 123456 1 2 3 4 5 4242 7\n";

TEST(ProcfsStat, ParsesAfterTheLastParenthesis) {
  struct Case {
    std::string text;
    std::optional<std::string> comm;  // nothing: malformed
    std::uint64_t startStack = 4242;
  };
  const Case cases[] = {
      {"42 (bash)" + statTail, "bash"},
      {"42 (a) b (c))" + statTail, "a) b (c)"},    // a name may hold ") " itself
      {"42 (x) S 9 (y)" + statTail, "x) S 9 (y"},  // or look like the fields that follow it
      {"42 (two  words\tand\na newline)" + statTail, "two  words\tand\na newline"},
      {"42 ()" + statTail, ""},
      {"42 (bash) S 1 2 3 4 5 6 7 8 9 10 11 22 33 44 55 66 77 88 123456\n", "bash", 0},    // stops before field 28
      {"42 (bash) S 1 2 3 4 5 6 7 8 9 10 11 22 33", std::nullopt},                         // cut before field 22
      {"42 (bash) S 1 2 3 4 5 6 7 8 9 10 x 22 33 44 55 66 77 88 123456 1", std::nullopt},  // utime no number
      {"42 (bash) S 1 2 3 4 5 6 7 8 9 10 11 22 33 44 55 66 77 88 -1 1", std::nullopt},     // starttime negative
      {"42 (bash) S 1 2 3 4 5 6 7 8 9 10 11 22 33 44 55 66 77 88 18446744073709551616 1", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
      {"42 )bash(" + statTail, std::nullopt},
  };
  ProcTree tree;
  for (const Case& c : cases) {
    const Result<StatFields, ReadError> fields = tree.readBack("stat", c.text, &ProcessDirectory::stat);
    ASSERT_EQ(fields.ok(), c.comm.has_value()) << c.text;
    if (!fields.ok()) {
      EXPECT_EQ(fields.error(), ReadError::malformed) << c.text;
      continue;
    }
    EXPECT_EQ(fields.value().comm, *c.comm);
    EXPECT_EQ(fields.value().userTicks, 11u);
    EXPECT_EQ(fields.value().systemTicks, 22u);
    EXPECT_EQ(fields.value().startTicks, 123456u);
    EXPECT_EQ(fields.value().threads, 77u);
    EXPECT_EQ(fields.value().startStack, c.startStack) << c.text;
    EXPECT_EQ(fields.value().state, 'S');
    EXPECT_EQ(fields.value().parentPid, 1);
    EXPECT_EQ(fields.value().threads, 77u);
  }
}

TEST(ProcfsStat, StateParentAndThreadsMustBeWhatTheKernelWrites) {
  const std::string head = "42 (bash) ";
  const std::string tail = " 2 3 4 5 6 7 8 9 10 11 22 33 44 55 66 ";
  const std::string after = " 88 123456 1\n";
  struct Case {
    std::string state, parent, threads;
    bool parses;
  };
  const Case cases[] = {
      {"Z", "0", "1", true},  // the first process's parent is 0
      {"R", "2147483647", "4294967295", true},
      {"SS", "1", "1", false},  // a state is one character
      {"S", "-1", "1", false},
      {"S", "1", "-1", false},
      {"S", "1", "18446744073709551616", false},
      {"S", "x", "1", false},
  };
  ProcTree tree;
  for (const Case& c : cases) {
    const std::string text = head + c.state + " " + c.parent + tail + c.threads + after;
    const Result<StatFields, ReadError> fields = tree.readBack("stat", text, &ProcessDirectory::stat);
    ASSERT_EQ(fields.ok(), c.parses) << text;
    if (!c.parses) continue;
    EXPECT_EQ(std::string(1, fields.value().state), c.state);
    EXPECT_EQ(std::to_string(fields.value().parentPid), c.parent);
    EXPECT_EQ(std::to_string(fields.value().threads), c.threads);
  }
}

TEST(ProcfsStat, ProgramMarkFollowsTheCommandNameAndTheStackStart) {
  const auto mark = [](const std::string& name, std::uint64_t stack) {
    return programMark(StatFields{name, 2, 1, 510, stack});
  };
  EXPECT_EQ(mark("sleep", 140737488346112), mark("sleep", 140737488346112));
  EXPECT_NE(mark("sleep", 140737488346112), mark("bash", 140737488346112));   // exec of another program
  EXPECT_NE(mark("sleep", 140737488346112), mark("sleep", 140737488350000));  // the same one, a new stack
}

TEST(ProcfsStatus, ReadsEachLineOnItsOwn) {
  using Ids = std::array<std::uint32_t, 4>;
  struct Case {
    const char* what;
    std::string text;
    std::int32_t pid;
    std::optional<Ids> uids, gids;
    std::optional<std::int32_t> parent;
    std::optional<std::int64_t> tracer;
    bool kernelThread;
    std::uint64_t footprint;
  };
  const Case cases[] = {
      {"a whole status",
       "Name:\tsh\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t40\nPid:\t40\nPPid:\t1\nTracerPid:\t0\n"
       "Uid:\t1000\t1001\t1002\t1003\nGid:\t10\t11\t12\t13\nVmRSS:\t 900 kB\nRssAnon:\t 100 kB\nVmSwap:\t  20 kB\n",
       40, Ids{1000, 1001, 1002, 1003}, Ids{10, 11, 12, 13}, 1, 0, false, 120 * 1024},
      {"traced", "PPid:\t7\nTracerPid:\t7\n", 40, std::nullopt, std::nullopt, 7, 7, false, 0},
      {"the largest uid", "Uid:\t0\t4294967294\t0\t0\n", 40, Ids{0, 4294967294, 0, 0}, std::nullopt, std::nullopt,
       std::nullopt, false, 0},
      {"one figure", "Uid:\t1000\n", 40, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, 0},
      {"a figure no number", "Uid:\tx\t1\t1\t1\n", 40, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
       0},
      {"a number run into text", "Uid:\t1\t2x\t1\t1\n", 40, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       false, 0},
      {"beyond 32 bits", "Uid:\t1\t4294967296\t1\t1\n", 40, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       false, 0},
      {"a fifth figure", "Gid:\t1\t2\t3\t4\t5\n", 40, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, 0},
      {"a key inside another line", "Name:\tUid:\t1\t2\t3\t4\n", 40, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, false, 0},
      {"empty", "", 40, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, 0},
      // Kernel threads: the Kthread line where the kernel has it, else kthreadd and its children.
      {"Kthread 1", "PPid:\t2\nKthread:\t1\n", 9, std::nullopt, std::nullopt, 2, std::nullopt, true, 0},
      {"Kthread 0 wins over the parent", "PPid:\t2\nKthread:\t0\n", 9, std::nullopt, std::nullopt, 2, std::nullopt,
       false, 0},
      {"a child of kthreadd", "PPid:\t2\n", 9, std::nullopt, std::nullopt, 2, std::nullopt, true, 0},
      {"kthreadd", "PPid:\t0\n", 2, std::nullopt, std::nullopt, 0, std::nullopt, true, 0},
      {"a child of another", "PPid:\t20\n", 9, std::nullopt, std::nullopt, 20, std::nullopt, false, 0},
      // Memory: a malformed line counts 0, and the sum holds at the largest value.
      {"a malformed size", "RssAnon:\tlots kB\nVmSwap:\t4 kB\n", 40, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, false, 4096},
      {"huge sizes", "RssAnon:\t18014398509481983 kB\nVmSwap:\t1 kB\n", 40, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, false, most},
      {"a size past 64 bits in bytes", "RssAnon:\t18014398509481984 kB\n", 40, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, false, most},
  };
  ProcTree tree;
  for (const Case& c : cases) {
    tree.write(c.pid, "status", c.text);
    const Result<StatusFields, ReadError> status = tree.open(c.pid).status();
    ASSERT_TRUE(status.ok()) << c.what;  // a status text always parses, line by line
    const StatusFields& fields = status.value();
    EXPECT_EQ(fields.uids, c.uids) << c.what;
    EXPECT_EQ(fields.effectiveUid(), c.uids ? std::optional((*c.uids)[1]) : std::nullopt) << c.what;
    EXPECT_EQ(fields.gids, c.gids) << c.what;
    EXPECT_EQ(fields.parentPid, c.parent) << c.what;
    EXPECT_EQ(fields.tracerPid, c.tracer) << c.what;
    EXPECT_EQ(isKernelThread(fields, c.pid), c.kernelThread) << c.what;
    EXPECT_EQ(fields.footprintBytes, c.footprint) << c.what;
  }
}

TEST(ProcfsStatm, PrivateBytesOrMalformed) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> privateBytes;  // at 4 KiB pages
  };
  const Case cases[] = {
      {"765 405 377 5 0 123 0\n", 28u * 4096},
      {"0 0 0 0 0 0 0\n", 0},
      {"10 5 9 0 0 0 0\n", 0},  // more shared than resident: never below 0
      {"1 18446744073709551615 1\n", most},
      {"1 4503599627370496 0\n", most},
      {"1 4503599627370495 0\n", most - 4095},
      {"765 405", std::nullopt},
      {"765 405 -1", std::nullopt},
      {"junk", std::nullopt},
  };
  ProcTree tree;
  for (const Case& c : cases) {
    const Result<StatmFields, ReadError> statm = tree.readBack("statm", c.text, &ProcessDirectory::statm);
    ASSERT_EQ(statm.ok(), c.privateBytes.has_value()) << c.text;
    if (!statm.ok()) continue;
    EXPECT_EQ(statm.value().privateBytes(4096), *c.privateBytes) << c.text;
  }
}

TEST(ProcfsIo, BothStorageLinesOrMalformed) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> bytes;
  };
  const Case cases[] = {
      {"rchar: 5\nwchar: 6\nsyscr: 1\nsyscw: 1\nread_bytes: 4096\nwrite_bytes: 8192\ncancelled_write_bytes: 0\n",
       std::pair<std::uint64_t, std::uint64_t>(4096, 8192)},
      {"write_bytes: 2\nread_bytes: 1", std::pair<std::uint64_t, std::uint64_t>(1, 2)},  // any order, no last newline
      {"read_bytes: 4096\n", std::nullopt},
      {"read_bytes: x\nwrite_bytes: 1\n", std::nullopt},
      {"cancelled_write_bytes: 1\nread_bytes: 1\n", std::nullopt},  // another key that contains the name
      {"", std::nullopt},
  };
  ProcTree tree;
  for (const Case& c : cases) {
    const Result<IoFields, ReadError> io = tree.readBack("io", c.text, &ProcessDirectory::io);
    ASSERT_EQ(io.ok(), c.bytes.has_value()) << c.text;
    if (!io.ok()) continue;
    EXPECT_EQ(io.value().readBytes, c.bytes->first);
    EXPECT_EQ(io.value().writeBytes, c.bytes->second);
  }
}

TEST(ProcfsSchedstat, ThreeFiguresOrMalformed) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> timeslices;
  };
  const Case cases[] = {
      {"123456 789 42\n", 42},   {"0 0 0", 0}, {"123456 789\n", std::nullopt}, {"1 2 3 4\n", std::nullopt},
      {"1 x 3\n", std::nullopt},
  };
  // Read the way the sampler reads it: through a kept descriptor.
  const auto read = [](const ProcessDirectory& directory) -> Result<SchedstatFields, ReadError> {
    const Result<UniqueFd, ReadError> file = directory.openFile("schedstat");
    if (!file) return file.error();
    std::string buffer;
    return readSchedstat(file.value().get(), buffer);
  };
  ProcTree tree;
  for (const Case& c : cases) {
    const Result<SchedstatFields, ReadError> fields = tree.readBack("schedstat", c.text, read);
    ASSERT_EQ(fields.ok(), c.timeslices.has_value()) << c.text;
    if (!fields.ok()) continue;
    EXPECT_EQ(fields.value().timeslices, *c.timeslices) << c.text;
  }
}

TEST(ProcfsMeminfo, SwapConfiguredWhenSwapTotalIsAboveZero) {
  struct Case {
    std::string text;
    bool swap;
  };
  const Case cases[] = {
      {"MemTotal: 1 kB\nSwapCached: 0 kB\nSwapTotal:    2048 kB\nSwapFree: 0 kB\n", true},
      {"SwapTotal:       0 kB\n", false},
      {"SwapTotal:    many kB\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    ProcTree tree;
    tree.write("meminfo", c.text);
    const Result<bool, ReadError> swap = ProcfsRoot(tree.root()).swapConfigured();
    ASSERT_TRUE(swap.ok());
    EXPECT_EQ(swap.value(), c.swap) << c.text;
  }
  ProcTree empty;
  EXPECT_EQ(ProcfsRoot(empty.root()).swapConfigured().error(), ReadError::gone);
}

TEST(ProcfsComm, TheNameWithoutItsNewline) {
  const std::pair<std::string, std::string> cases[] = {
      {"bash\n", "bash"}, {"two words\n", "two words"},         {"no newline", "no newline"},
      {"\n", ""},         {"ends in two\n\n", "ends in two\n"},  // only the kernel's own newline goes
  };
  ProcTree tree;
  for (const auto& [text, name] : cases) {
    const Result<std::string, ReadError> comm = tree.readBack("comm", text, &ProcessDirectory::comm);
    ASSERT_TRUE(comm.ok());
    EXPECT_EQ(comm.value(), name);
  }
}

TEST(ProcfsCmdline, FullNameFromABoundedRead) {
  struct Case {
    const char* what;
    std::string cmdline, comm;
    std::optional<std::string> first;  // nothing: the read stopped inside the first argument
    std::string full;
  };
  const std::string longPath = "/" + std::string(5000, 'd') + "/long-helper-daemon-name";
  const Case cases[] = {
      {"a path", "/usr/lib/tool/long-helper-daemon-name\0--flag\0"s, "long-helper-dae",
       "/usr/lib/tool/long-helper-daemon-name", "long-helper-daemon-name"},
      {"no NUL: rewritten arguments", "long-helper-daemon-name"s, "long-helper-dae", "long-helper-daemon-name",
       "long-helper-daemon-name"},
      {"comm not cut", "/usr/bin/bash\0"s, "bash", "/usr/bin/bash", ""},
      {"renamed itself", "/usr/bin/other-long-name-here\0"s, "long-helper-dae", "/usr/bin/other-long-name-here", ""},
      {"nothing beyond comm", "/usr/bin/long-helper-dae\0"s, "long-helper-dae", "/usr/bin/long-helper-dae", ""},
      {"kernel thread or zombie", ""s, "long-helper-dae", "", ""},
      {"a trailing slash", "/opt/long-helper-daemon-name/\0"s, "long-helper-dae", "/opt/long-helper-daemon-name/",
       "long-helper-daemon-name"},
      // A huge command line is read no further than the bound: a first argument that fits is
      // whole, one that does not gives no name (a cut one could name a directory).
      {"a huge tail", "/usr/bin/long-helper-daemon-name\0"s + std::string(1 << 20, 'x'), "long-helper-dae",
       "/usr/bin/long-helper-daemon-name", "long-helper-daemon-name"},
      {"a first argument past the bound", longPath + '\0', "long-helper-dae", std::nullopt, ""},
  };
  ProcTree tree;
  const auto read = [](const ProcessDirectory& directory) { return directory.cmdline(); };  // at the default bound
  for (const Case& c : cases) {
    const Result<CommandLine, ReadError> cmdline = tree.readBack("cmdline", c.cmdline, read);
    ASSERT_TRUE(cmdline.ok()) << c.what;
    EXPECT_LE(cmdline.value().bytes.size(), commandLineNameBytes) << c.what;
    EXPECT_EQ(cmdline.value().whole, c.cmdline.size() < commandLineNameBytes) << c.what;
    const std::optional<std::string_view> first = firstArgument(cmdline.value());
    EXPECT_EQ(first, c.first) << c.what;
    EXPECT_EQ(fullNameExtendingComm(first.value_or(""), c.comm), c.full) << c.what;
  }
}

TEST(ProcfsFdinfo, DrmClientUsageOrNoClient) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<DrmClientUsage> usage;
  };
  const Case cases[] = {
      {"engines summed, capacity and memory left out",
       "pos:\t0\nflags:\t02100002\nmnt_id:\t24\nino:\t1073\ndrm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\n"
       "drm-client-id:\t17\ndrm-memory-vram:\t12 KiB\ndrm-engine-gfx:\t1500 ns\ndrm-engine-compute:\t250 ns\n"
       "drm-engine-capacity-gfx:\t2\ndrm-engine-dec:\t0 ns\n",
       DrmClientUsage{17, 1750}},
      {"an ordinary file", "pos:\t0\nflags:\t02\nmnt_id:\t3\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"garbage engine lines", "drm-client-id:\t3\ndrm-engine-gfx:\tlots\ndrm-engine-x\ndrm-engine-copy:\t9 ns\n",
       DrmClientUsage{3, 9}},
      {"ends mid-line", "drm-client-id:\t4\ndrm-engine-gfx:\t12", DrmClientUsage{4, 12}},
      {"huge times saturate", "drm-client-id:\t1\ndrm-engine-gfx:\t18446744073709551615 ns\ndrm-engine-copy:\t2 ns\n",
       DrmClientUsage{1, most}},
  };
  ProcTree tree;
  std::int32_t descriptor = 2;
  for (const Case& c : cases) {
    tree.write(100, "fdinfo/" + std::to_string(++descriptor), c.text);
    const Result<DrmClientUsage, ReadError> usage = tree.open(100).drmFdinfo(descriptor);
    ASSERT_EQ(usage.ok(), c.usage.has_value()) << c.what;
    if (!usage.ok()) {
      EXPECT_EQ(usage.error(), ReadError::malformed) << c.what;
      continue;
    }
    EXPECT_EQ(usage.value().clientId, c.usage->clientId) << c.what;
    EXPECT_EQ(usage.value().engineNanoseconds, c.usage->engineNanoseconds) << c.what;
  }
}

TEST(ProcfsFdinfo, EachClientCountsOncePerProcessAndSumsSaturate) {
  ProcessGpuTime total;
  EXPECT_FALSE(total.hasClient());
  total.add({17, 1750});
  total.add({17, 1750});  // the same client through a duplicated descriptor
  total.add({18, 50});
  EXPECT_TRUE(total.hasClient());
  EXPECT_EQ(total.nanoseconds(), 1800u);
  total.add({19, most - 1});
  EXPECT_EQ(total.nanoseconds(), most);
}

TEST(ProcessName, CutNeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string name;
    std::size_t limit;
    std::string cut;
  };
  const Case cases[] = {
      {"short", 31, "short"},
      {std::string(29, 'k') + euro + "tail", 31, std::string(29, 'k')},         // across the limit: left out whole
      {std::string(28, 'k') + euro + "tail", 31, std::string(28, 'k') + euro},  // ending at it: stays
      {"ab\x80\x80\x80\x80"
       "cd",
       3, "ab\x80"},  // ill-formed bytes are cut where the limit falls
  };
  for (const Case& c : cases) EXPECT_EQ(cutOnCharacterBoundary(c.name, c.limit), c.cut) << c.name;
}

}  // namespace
}  // namespace tessary::system
