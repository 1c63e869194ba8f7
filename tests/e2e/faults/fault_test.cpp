// Faults around the installed daemon, from inside scripts/sandbox: a sampler child that dies,
// hangs, floods, exits at once, goes silent or writes a 50,000-task document
// (samplers/fault_sampler.sh, its mode written before the first energy request), the real
// sampler among 25,000 more processes, a log whose reader has stopped while the sampler writes
// garbage (stuck_log.py), and clients that connect and vanish, flood without reading, or run beside
// a storm of short-lived processes. Each suite runs in a sandbox of its own (CMakeLists.txt).
//
// For every fault: the daemon keeps answering another client, its descriptors other than the
// counters reader's kept procfs ones return exactly to their level, its resident memory comes
// back to within `residentToleranceKiB` of its level, and every call that was made is answered.
// Each test prints a "[ figures ]" line with what it saw.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../sandbox/sandbox_view.h"
#include "client/helper_client.h"
#include "daemon_gauge.h"
#include "protocol/counter_snapshot.h"
#include "protocol/energy_report.h"
#include "raw_connection.h"

extern char** environ;

namespace tessary::e2e {
namespace {

using client::ClientError;
using client::HelperClient;
using namespace std::chrono_literals;

// Resident memory may sit this far above its level once a fault is over: allocator arenas
// and caches the daemon keeps for good (thread stacks touched deeper, malloc's free lists).
constexpr std::int64_t residentToleranceKiB = 8 * 1024;
// Sanitizer builds keep freed memory in quarantine and shadow it: their memory says nothing.
#ifdef TESSARY_E2E_SANITIZED
constexpr bool memoryIsMeaningful = false;
#else
constexpr bool memoryIsMeaningful = true;
#endif
// The longest any one reply may take before the daemon counts as hung (a bound on waiting).
constexpr auto replyLimit = 20s;

std::unique_ptr<HelperClient> connectOrFail() {
  auto connected = HelperClient::connect(client::defaultSocketPath(), 10s);
  if (!connected.ok()) {
    ADD_FAILURE() << "cannot connect: " << client::describe(connected.error());
    return nullptr;
  }
  return std::move(connected.value());
}

// One collect call's reply bytes, or nothing when it failed or none came within the limit.
std::optional<Bytes> collect(HelperClient& client, std::string_view operation) {
  auto promise = std::make_shared<std::promise<Result<Bytes, client::Error>>>();
  auto future = promise->get_future();
  client.collect(operation, [promise](Result<Bytes, client::Error> result) { promise->set_value(std::move(result)); });
  if (future.wait_for(replyLimit) != std::future_status::ready) return std::nullopt;
  Result<Bytes, client::Error> result = future.get();
  if (!result.ok()) return std::nullopt;
  return std::move(result.value());
}

// The reply as text, or "(no reply)".
std::string collectText(HelperClient& client, std::string_view operation) {
  const std::optional<Bytes> reply = collect(client, operation);
  return reply ? std::string(reply->begin(), reply->end()) : "(no reply)";
}

bool versionAnswered(HelperClient& client) {
  auto promise = std::make_shared<std::promise<Result<std::int64_t, client::Error>>>();
  auto future = promise->get_future();
  client.version([promise](Result<std::int64_t, client::Error> result) { promise->set_value(result); });
  if (future.wait_for(replyLimit) != std::future_status::ready) return false;
  const auto result = future.get();
  return result.ok() && result.value() == 7;
}

// Another client that keeps asking while a fault goes on, and counts what it got.
class Bystander {
 public:
  explicit Bystander(std::vector<std::string> operations) : operations_(std::move(operations)) {
    client_ = connectOrFail();
    if (client_) thread_ = std::thread([this] { loop(); });
  }
  ~Bystander() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    client_.reset();
  }
  int asked() const { return asked_; }
  int answered() const { return answered_; }
  std::int64_t peakResidentKiB() const { return peakResidentKiB_; }

 private:
  void loop() {
    for (std::size_t i = 0; !stopping_; ++i) {
      const std::string& operation = operations_[i % operations_.size()];
      ++asked_;
      const bool ok = operation == "version" ? versionAnswered(*client_) : collect(*client_, operation).has_value();
      if (ok) ++answered_;
      peakResidentKiB_ = std::max(peakResidentKiB_.load(), measureDaemon(daemonPid()).residentKiB);
      std::this_thread::sleep_for(20ms);
    }
  }
  std::vector<std::string> operations_;
  std::unique_ptr<HelperClient> client_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> asked_{0}, answered_{0};
  std::atomic<std::int64_t> peakResidentKiB_{0};
};

void writeSamplerMode(const std::string& mode) { std::ofstream("/run/tessary-sandbox/sampler.mode") << mode << "\n"; }

enum class Sampler { fault, real };

// The daemon's level once each kind of request has run once: the collect queue, the
// counters reader and the child launcher are made on first use. The fault sampler ends at
// once in its warm-up mode; the real one keeps running, as it does in use.
DaemonLevel levelAfterWarmUp(Sampler sampler) {
  if (sampler == Sampler::fault) writeSamplerMode("warm-up");
  auto client = connectOrFail();
  if (client) {
    EXPECT_TRUE(versionAnswered(*client));
    EXPECT_EQ(collectText(*client, "hardware")[0], '{');
    EXPECT_TRUE(collect(*client, "counters").has_value());
    EXPECT_EQ(collectText(*client, "energy"), "{}");
  }
  client.reset();
  const std::size_t children = sampler == Sampler::fault ? 0 : 1;
  EXPECT_TRUE(eventually([&] { return childrenOf(daemonPid()).size() == children; }, 10s));
  // Let the connection's end settle before the level is taken.
  DaemonLevel level = measureDaemon(daemonPid());
  eventually(
      [&] {
        std::this_thread::sleep_for(200ms);
        const DaemonLevel now = measureDaemon(daemonPid());
        const bool steady = now.channelDescriptors == level.channelDescriptors;
        level = now;
        return steady;
      },
      5s);
  return level;
}

void printFigures(const std::string& what, const DaemonLevel& before, const DaemonLevel& after,
                  const std::string& more) {
  std::printf("[ figures ] %s: before: %s; after: %s%s%s\n", what.c_str(), describe(before).c_str(),
              describe(after).c_str(), more.empty() ? "" : "; ", more.c_str());
  std::fflush(stdout);
}

// The descriptors return exactly to their level and the memory to within the tolerance.
DaemonLevel expectBackToLevel(const DaemonLevel& before) {
  DaemonLevel now;
  const bool descriptorsBack = eventually(
      [&] {
        now = measureDaemon(daemonPid());
        return now.channelDescriptors == before.channelDescriptors;
      },
      20s);
  EXPECT_TRUE(descriptorsBack) << "descriptors did not return: " << describe(before) << " -> " << describe(now) << " ("
                               << kindsChanged(before, now) << ")";
  if (memoryIsMeaningful) {
    EXPECT_LE(now.residentKiB, before.residentKiB + residentToleranceKiB)
        << describe(before) << " -> " << describe(now);
  }
  EXPECT_EQ(zombieChildren(daemonPid()), 0);
  EXPECT_FALSE(daemonStatus().has_value()) << "the daemon ended";
  return now;
}

int samplerPid(std::size_t start) {
  const auto starts = samplerRecord("sampler.starts");
  return starts.size() > start ? std::atoi(starts[start].c_str()) : 0;
}

bool reportsMarker(HelperClient& client) {
  return collectText(client, "energy").find(R"({"id":4242)") != std::string::npos;
}

const std::string exitedWith9 = "powermetrics exited with 9";
const std::string unusableReport = "powermetrics report has no elapsed_ns or task list";

// ---- The sampler child

// Killed with signal 9 after one good document and half of another: the end is logged, the
// next energy request starts a new child, and the half document does not spoil its output.
TEST(SamplerKilledMidDocument, EachKillIsLoggedAndTheNextRequestRestartsCleanly) {
  const DaemonLevel before = levelAfterWarmUp(Sampler::fault);
  writeSamplerMode("half-document");
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  Bystander bystander({"version", "hardware"});
  constexpr int rounds = 5;
  for (int round = 0; round < rounds; ++round) {
    // The first request after an end starts a child with no reports yet.
    EXPECT_EQ(collectText(*client, "energy"), "{}") << "round " << round;
    ASSERT_TRUE(eventually([&] { return reportsMarker(*client); }, 10s)) << "no report in round " << round;
    const int child = samplerPid(round);
    ASSERT_GT(child, 0);
    const std::vector<int> children = childrenOf(daemonPid());
    EXPECT_NE(std::find(children.begin(), children.end(), child), children.end()) << "not the daemon's child";
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return logLinesContaining(exitedWith9) == round + 1; }, 10s))
        << "round " << round << ": " << logLinesContaining(exitedWith9) << " lines";
  }
  bystander.stop();
  EXPECT_EQ(samplerRecord("sampler.starts").size(), std::size_t{rounds});
  EXPECT_EQ(logLinesContaining(unusableReport), 0) << "a half document was read together with the next one";
  EXPECT_EQ(bystander.answered(), bystander.asked());
  client.reset();
  const DaemonLevel after = expectBackToLevel(before);
  printFigures(
      "sampler killed with 9 mid-document, " + std::to_string(rounds) + " rounds", before, after,
      "bystander " + std::to_string(bystander.answered()) + "/" + std::to_string(bystander.asked()) + " answered");
}

// A child that writes nothing: requests are answered at once with an empty report, the
// ticker asks it for a sample once and not again while that one is outstanding; a signal 15
// from outside is not logged, a 9 is, and each end lets the next request start a new child.
TEST(SamplerHangs, RequestsAreAnsweredAndOneSampleSignalIsOutstanding) {
  const DaemonLevel before = levelAfterWarmUp(Sampler::fault);
  writeSamplerMode("hang");
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  Bystander bystander({"version", "counters", "hardware"});
  const auto started = std::chrono::steady_clock::now();
  int energyAnswered = 0;
  // The first signal comes 5 to 6 s after the start; a second would come 5 to 6 s later.
  while (std::chrono::steady_clock::now() - started < 13s) {
    EXPECT_EQ(collectText(*client, "energyFrequent"), "{}");
    ++energyAnswered;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(samplerRecord("sampler.signals").size(), 1u) << "sample-now signals to a child that never answers";
  ASSERT_EQ(samplerRecord("sampler.starts").size(), 1u);

  ASSERT_EQ(kill(samplerPid(0), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return childrenOf(daemonPid()).empty(); }, 10s));
  EXPECT_EQ(collectText(*client, "energy"), "{}");
  ASSERT_TRUE(eventually([] { return samplerRecord("sampler.starts").size() == 2; }, 10s));
  ASSERT_TRUE(eventually([] { return samplerPid(1) > 0; }, 5s));
  ASSERT_EQ(kill(samplerPid(1), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return logLinesContaining(exitedWith9) == 1; }, 10s));
  EXPECT_EQ(logLinesContaining("powermetrics exited with"), 1) << "an end by signal 15 must not be logged";
  bystander.stop();
  EXPECT_EQ(bystander.answered(), bystander.asked());
  client.reset();
  const DaemonLevel after = expectBackToLevel(before);
  printFigures("sampler hangs 13 s, then 15, restart, 9", before, after,
               std::to_string(energyAnswered) + " energy requests answered; bystander " +
                   std::to_string(bystander.answered()) + "/" + std::to_string(bystander.asked()));
}

// 256 MB that never reach a document end: the daemon holds no more than its 64 MiB bound on
// one document, the overlong document counts once as unusable, and the good one after it is
// read.
TEST(SamplerFloods, HundredMegabytesWithoutAnEndStayBounded) {
  const DaemonLevel before = levelAfterWarmUp(Sampler::fault);
  writeSamplerMode("flood");
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  Bystander bystander({"version", "hardware"});
  EXPECT_EQ(collectText(*client, "energy"), "{}");
  std::int64_t peak = 0;
  const bool flooded = eventually(
      [&] {
        peak = std::max(peak, measureDaemon(daemonPid()).residentKiB);
        return !samplerRecord("sampler.flooded").empty();
      },
      60s);
  ASSERT_TRUE(flooded) << "the sampler did not finish its 256 MB";
  ASSERT_TRUE(eventually([&] { return reportsMarker(*client); }, 20s)) << "the document after the flood was lost";
  bystander.stop();
  const DaemonLevel during = measureDaemon(daemonPid());
  EXPECT_EQ(logLinesContaining(unusableReport), 1);
  if (memoryIsMeaningful) {
    // The high-water mark of the whole run, flood included: the bound on one document, the
    // chunk being read and the reply buffers, and far below the flood.
    EXPECT_LT(during.peakResidentKiB - before.residentKiB, (64 + 16) * 1024) << describe(during);
  }
  EXPECT_EQ(bystander.answered(), bystander.asked());
  ASSERT_EQ(kill(samplerPid(0), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return logLinesContaining(exitedWith9) == 1; }, 10s));
  client.reset();
  const DaemonLevel after = expectBackToLevel(before);
  printFigures("sampler floods 256 MB without a document end", before, after,
               "sampled peak VmRSS " + std::to_string(peak) + " KiB, VmHWM " + std::to_string(during.peakResidentKiB) +
                   " KiB; bystander " + std::to_string(bystander.answered()) + "/" + std::to_string(bystander.asked()));
}

// The lines of `kind` in the log and the counts of those the rate limit left out.
int loggedOrSuppressed(const std::string& line) {
  int total = 0;
  const std::string suppressed = " like \"" + line + "\"";
  for (const std::string& logged : daemonLogLines()) {
    int count = 0;
    if (logged == line) {
      ++total;
    } else if (logged.find(suppressed) != std::string::npos &&
               std::sscanf(logged.c_str(), "Suppressed %d more line", &count) == 1) {
      total += count;
    }
  }
  return total;
}

// A child that exits with 3 at once, started again and again: each start is matched by an
// end, every end is accounted for in the log (the first ten of them as lines, the rest in the
// rate limit's count once its interval is over), and nothing of the children stays behind.
TEST(SamplerExitsAtOnce, EveryRestartIsAccountedForInTheLogAndLeavesNothing) {
  const DaemonLevel before = levelAfterWarmUp(Sampler::fault);
  writeSamplerMode("exit-at-once");
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  constexpr std::size_t rounds = 40;
  for (std::size_t round = 0; round < rounds; ++round) {
    // A request starts a child only when none runs: ask while the daemon has no child (the
    // last one has recorded its start and been reaped) until this round's has started.
    ASSERT_TRUE(eventually(
        [&] {
          if (samplerRecord("sampler.starts").size() == round + 1) return true;
          if (childrenOf(daemonPid()).empty()) {
            EXPECT_EQ(collectText(*client, "energy"), "{}") << "round " << round;
          }
          return false;
        },
        10s))
        << "round " << round;
  }
  const std::string exited = "powermetrics exited with 3";
  ASSERT_TRUE(eventually([&] { return loggedOrSuppressed(exited) == static_cast<int>(rounds); }, 60s))
      << loggedOrSuppressed(exited) << " ends accounted for: " << readFile("/run/tessary-sandbox/daemon.log");
  EXPECT_LE(logLinesContaining(exited), static_cast<int>(rounds) / 2) << "the rate limit let through most lines";
  EXPECT_EQ(samplerRecord("sampler.starts").size(), rounds);
  EXPECT_EQ(logLinesContaining("Cannot start powermetrics"), 0);
  EXPECT_TRUE(versionAnswered(*client));
  client.reset();
  const DaemonLevel after = expectBackToLevel(before);
  printFigures("sampler exits at once, " + std::to_string(rounds) + " restarts", before, after,
               std::to_string(logLinesContaining(exited)) + " of their ends logged as lines");
}

// ---- The log's reader

// Whether process `pid` still runs (a zombie has ended).
bool processRuns(int pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A log whose reader has stopped (set up by stuck_log.py before the daemon started), and a
// sampler that writes nothing but unusable documents, each one a line for the log: every call
// is still answered within its deadline (the client's defaults), and SIGTERM ends the daemon
// and its sampler within 2 s, with status 0.
void callsAndTheStopOutlastAStuckLog() {
  writeSamplerMode("garbage");
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  EXPECT_EQ(collectText(*client, "energy"), "{}");
  ASSERT_TRUE(eventually([] { return samplerPid(0) > 0; }, 10s)) << "the sampler did not start";
  const int sampler = samplerPid(0);

  int calls = 0;
  std::vector<std::string> failures;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    for (const char* operation : {"version", "counters", "energy", "energyFrequent", "hardware"}) {
      ++calls;
      if (std::string_view(operation) == "version") {
        const auto version = client->version();
        if (!version.ok()) failures.push_back(std::string(operation) + ": " + client::describe(version.error()));
      } else {
        const auto reply = client->collect(operation);
        if (!reply.ok()) failures.push_back(std::string(operation) + ": " + client::describe(reply.error()));
      }
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << calls << " calls failed, first: " << failures.front();
  EXPECT_TRUE(processRuns(sampler)) << "the garbage sampler ended early";

  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(daemonPid(), SIGTERM), 0);
  const bool ended = eventually([&] { return daemonStatus().has_value() && !processRuns(sampler); }, 2s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
  EXPECT_TRUE(ended) << "2 s after SIGTERM: daemon " << (daemonStatus() ? "ended" : "running") << ", sampler "
                     << (processRuns(sampler) ? "running" : "ended");
  EXPECT_EQ(daemonStatus(), 0);
  std::printf("[ figures ] %d calls in 10 s with the log stuck, %zu failed; the stop took %lld ms\n", calls,
              failures.size(), static_cast<long long>(took.count()));
}

TEST(StuckJournal, CallsAreAnsweredAndTheStopIsPrompt) {
  callsAndTheStopOutlastAStuckLog();
  // The daemon logged to the journal's socket, not to its standard error.
  EXPECT_TRUE(daemonLogLines(7).empty()) << readFile("/run/tessary-sandbox/daemon.log");
}

TEST(StuckStream, CallsAreAnsweredAndTheStopIsPrompt) { callsAndTheStopOutlastAStuckLog(); }

// The energy reply of one "energy" (or "energyFrequent") call, or nothing.
std::optional<protocol::EnergyReport> energyReport(HelperClient& client, bool frequent = false) {
  const std::optional<Bytes> reply = collect(client, frequent ? "energyFrequent" : "energy");
  if (!reply) return std::nullopt;
  return protocol::EnergyReport::fromJson(
      std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
}

const std::string hungLine = "powermetrics did not answer for 15 s; restarting it";

// One document, then alive but silent, asked with plain "energy" only: its report leaves the
// window 60 s after it came, whatever the reply says is never older than that, the child is
// asked for a sample before then, found hung three signal periods later, replaced and
// logged once, and the new child's report is served.
TEST(SamplerGoesSilent, NoReplyReachesBackMoreThan60SecondsAndTheChildIsReplaced) {
  const DaemonLevel before = levelAfterWarmUp(Sampler::fault);
  writeSamplerMode("silent");
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  EXPECT_EQ(collectText(*client, "energy"), "{}");
  const auto started = std::chrono::steady_clock::now();
  int withMarker = 0, empty = 0, answered = 0;
  double oldestReach = 0;  // seconds back from the reply, the most any reply reached
  bool emptyAfterMarker = false;
  while (std::chrono::steady_clock::now() - started < 100s && samplerRecord("sampler.starts").size() < 2) {
    const std::optional<protocol::EnergyReport> report = energyReport(*client);
    ASSERT_TRUE(report) << "an energy request was answered with nothing";
    ++answered;
    if (report->processes) {
      ASSERT_TRUE(report->seconds && report->ageSeconds);
      oldestReach = std::max(oldestReach, *report->seconds + *report->ageSeconds);
      EXPECT_LE(*report->seconds + *report->ageSeconds, 60.0 + 1e-6) << "a window older than 60 s";
      withMarker += std::any_of(report->processes->begin(), report->processes->end(),
                                [](const protocol::ProcessReading& p) { return p.id == 4242; });
    } else {
      ++empty;
      emptyAfterMarker = emptyAfterMarker || withMarker > 0;
    }
    std::this_thread::sleep_for(1s);
  }
  const double restartedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(samplerRecord("sampler.starts").size(), 2u) << "not restarted within 100 s";
  EXPECT_GT(withMarker, 40) << "the report was served while it lay in the window";
  EXPECT_TRUE(emptyAfterMarker) << "the silent child's report was still served after 60 s";
  EXPECT_GE(samplerRecord("sampler.signals").size(), 1u) << "never asked for a sample";
  ASSERT_TRUE(eventually([&] { return reportsMarker(*client); }, 20s)) << "the new child's report";
  EXPECT_EQ(logLinesContaining(hungLine), 1);
  EXPECT_EQ(logLinesContaining("powermetrics exited with"), 0) << "the end of a child the daemon killed";
  ASSERT_EQ(kill(samplerPid(1), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return logLinesContaining(exitedWith9) == 1; }, 10s));
  client.reset();
  const DaemonLevel after = expectBackToLevel(before);
  printFigures("sampler silent after one document", before, after,
               std::to_string(answered) + " energy replies (" + std::to_string(empty) + " empty), reaching back " +
                   std::to_string(oldestReach) + " s at most; replaced after " + std::to_string(restartedAfter) + " s");
}

// A document of 50,000 tasks, 4.5 MB: read whole, every task in the reply.
TEST(SamplerWritesALargeDocument, FiftyThousandTasksAreRead) {
  const DaemonLevel before = levelAfterWarmUp(Sampler::fault);
  writeSamplerMode("large");
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  EXPECT_EQ(collectText(*client, "energyFrequent"), "{}");
  std::optional<protocol::EnergyReport> report;
  ASSERT_TRUE(eventually(
      [&] {
        report = energyReport(*client, true);
        return report && report->processes;
      },
      30s))
      << "no report";
  ASSERT_EQ(report->processes->size(), 50'000u);
  const protocol::ProcessReading& last = report->processes->back();
  EXPECT_EQ(last.id, 149'999);
  EXPECT_EQ(last.name, "task-149999");
  EXPECT_EQ(last.energyImpact, 0.5);
  EXPECT_EQ(logLinesContaining(unusableReport), 0);
  const DaemonLevel during = measureDaemon(daemonPid());
  ASSERT_EQ(kill(samplerPid(0), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return logLinesContaining(exitedWith9) == 1; }, 10s));
  client.reset();
  const DaemonLevel after = expectBackToLevel(before);
  printFigures("a 50,000-task document", before, after,
               "while held: " + describe(during) + "; " + std::to_string(samplerRecord("sampler.large").size()) +
                   " documents written");
}

// A host with 25,000 more processes, each waking every two seconds, and the real sampler: its
// report names every one of them, whatever the descriptor limit.
TEST(SamplerAtScale, AReportNamesEveryOneOf25000Processes) {
  constexpr int wanted = 25'000;
  // Threads take their ids from the same space as processes: on a shared machine, leave room
  // for everything else that runs beside the test, whose thread and fork calls would fail.
  const long pidMax = std::atol(readFile("/proc/sys/kernel/pid_max").c_str());
  const auto threadsInUse = [] {
    const std::string load = readFile("/proc/loadavg");  // "... running/total last-pid"
    return std::atol(load.c_str() + load.find('/') + 1);
  };
  constexpr long room = 4'096;
  if (const long inUse = threadsInUse(); pidMax - inUse < wanted + room) {
    GTEST_SKIP() << "kernel.pid_max " << pidMax << " with " << inUse << " threads running leaves no room for " << wanted
                 << " more processes beside " << room << " for the rest of the machine";
  }
  const DaemonLevel before = levelAfterWarmUp(Sampler::real);
  std::vector<pid_t> children;
  children.reserve(wanted);
  const pid_t parent = getpid();
  for (int i = 0; i < wanted; ++i) {
    // Something else on the machine may be taking pids meanwhile: stop before it runs out.
    if (i % 1'000 == 0 && pidMax - threadsInUse() < room) break;
    const pid_t child = fork();
    if (child < 0) break;
    if (child == 0) {
      // Only calls that are safe after a fork of a threaded process.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      const timespec period{2, 0};
      for (;;) nanosleep(&period, nullptr);
    }
    children.push_back(child);
  }
  const auto endChildren = [&] {
    for (const pid_t child : children) kill(child, SIGKILL);
    for (const pid_t child : children) waitpid(child, nullptr, 0);
  };
  if (children.size() < static_cast<std::size_t>(wanted)) {
    endChildren();
    GTEST_SKIP() << "only " << children.size() << " of " << wanted
                 << " processes could be made here (the machine's pid or memory limits, or other load)";
  }
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  std::size_t named = 0, listed = 0;
  const auto started = std::chrono::steady_clock::now();
  const bool all = eventually(
      [&] {
        const std::optional<protocol::EnergyReport> report = energyReport(*client, true);
        if (!report || !report->processes) return false;
        std::set<std::int32_t> ids;
        for (const protocol::ProcessReading& process : *report->processes) ids.insert(process.id);
        named = static_cast<std::size_t>(
            std::count_if(children.begin(), children.end(), [&](pid_t child) { return ids.count(child) == 1; }));
        listed = ids.size();
        return named == children.size();
      },
      60s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const DaemonLevel during = measureDaemon(daemonPid());
  endChildren();
  EXPECT_TRUE(all) << named << " of " << children.size() << " named; the report listed " << listed;
  EXPECT_EQ(logLinesContaining(unusableReport), 0);
  client.reset();
  const DaemonLevel after = expectBackToLevel(before);
  printFigures("25,000 more processes", before, after,
               std::to_string(named) + " of them named in a report of " + std::to_string(listed) + " after " +
                   std::to_string(took) + " s; while held: " + describe(during));
}

// ---- Clients

// 1,000 connections that go in four ways: closed at once, after half a length prefix, after
// only shutting down writing, and after the daemon's challenge arrived.
TEST(ConnectAndVanish, AThousandConnectionsLeaveNothingBehind) {
  const DaemonLevel before = levelAfterWarmUp(Sampler::real);
  Bystander bystander({"version", "counters", "hardware"});
  constexpr int connections = 1000;
  int made = 0, challenged = 0;
  for (int i = 0; i < connections; ++i) {
    std::optional<RawConnection> connection = RawConnection::connect();
    if (!connection) continue;
    ++made;
    switch (i % 4) {
      case 0: break;
      case 1: (void)connection->sendAll(Bytes{0x10, 0x00}, 1s); break;
      case 2: ::shutdown(connection->descriptor(), SHUT_WR); break;
      case 3: challenged += connection->readReply(10s).has_value() ? 1 : 0; break;
    }
  }
  EXPECT_EQ(made, connections);
  EXPECT_EQ(challenged, connections / 4);
  const DaemonLevel right = measureDaemon(daemonPid());
  bystander.stop();
  EXPECT_GT(bystander.asked(), 0);
  EXPECT_EQ(bystander.answered(), bystander.asked());
  auto later = connectOrFail();
  ASSERT_TRUE(later);
  EXPECT_TRUE(versionAnswered(*later));
  later.reset();
  const DaemonLevel after = expectBackToLevel(before);
  printFigures("1,000 connections that vanish", before, after,
               "right after them: " + describe(right) + "; bystander " + std::to_string(bystander.answered()) + "/" +
                   std::to_string(bystander.asked()));
}

// What a flooded call must be answered with.
enum class Kind { version, bytes, nothing };

Bytes floodCall(std::uint64_t id, Kind& expected) {
  switch (id % 8) {
    case 0: expected = Kind::bytes; return protocol::encodeCollectCall(id, "counters");
    case 1:
    case 4: expected = Kind::bytes; return protocol::encodeCollectCall(id, "hardware");
    case 5: expected = Kind::nothing; return protocol::encodeCollectCall(id, "no such operation");
    default: expected = Kind::version; return protocol::encodeVersionCall(id);
  }
}

// Calls sent as fast as the daemon takes them, reading nothing: those sent, by id, and the
// one frame the socket had taken only part of when the time was up.
struct Flood {
  std::map<std::uint64_t, Kind> sent;
  Bytes unfinished;
  std::size_t unfinishedOffset = 0;
};

Flood flood(RawConnection& connection, std::chrono::milliseconds duration) {
  Flood flood;
  const auto end = std::chrono::steady_clock::now() + duration;
  for (std::uint64_t id = 1; std::chrono::steady_clock::now() < end; ++id) {
    Kind kind;
    Bytes frame = floodCall(id, kind);
    std::size_t offset = 0;
    while (offset < frame.size() && std::chrono::steady_clock::now() < end) {
      const std::optional<std::size_t> reached = connection.sendSome(frame, offset);
      if (!reached) return flood;
      if (*reached == offset) std::this_thread::sleep_for(1ms);
      offset = *reached;
    }
    if (offset == 0) break;
    flood.sent.emplace(id, kind);
    if (offset < frame.size()) {
      // Finished while reading, since the daemon reads on only once replies are taken.
      flood.unfinished = std::move(frame);
      flood.unfinishedOffset = offset;
      break;
    }
  }
  return flood;
}

// A client that sends calls without reading replies: the daemon stops reading it while its
// replies wait, answers everything once it reads, and drops it when it reads nothing for long.
TEST(FloodWithoutReading, EveryCallIsAnsweredOnceReadAndAStalledPeerIsDropped) {
  const DaemonLevel before = levelAfterWarmUp(Sampler::real);
  Bystander bystander({"version", "counters", "hardware"});

  std::optional<RawConnection> flooder = RawConnection::connect();
  ASSERT_TRUE(flooder && flooder->handshake(10s));
  Flood flooding = flood(*flooder, 4s);
  const std::map<std::uint64_t, Kind>& sent = flooding.sent;
  const DaemonLevel flooded = measureDaemon(daemonPid());
  std::set<std::uint64_t> answered;
  int wrongKind = 0, unknown = 0;
  auto lastReply = std::chrono::steady_clock::now();
  while (answered.size() < sent.size() && std::chrono::steady_clock::now() - lastReply < replyLimit) {
    if (flooding.unfinishedOffset < flooding.unfinished.size()) {
      const auto reached = flooder->sendSome(flooding.unfinished, flooding.unfinishedOffset);
      ASSERT_TRUE(reached.has_value()) << "the connection failed";
      flooding.unfinishedOffset = *reached;
    }
    const std::optional<protocol::ReplyFrame> reply = flooder->readReply(100ms);
    if (!reply) {
      if (flooder->lastFailure() == "time-out") continue;
      break;
    }
    lastReply = std::chrono::steady_clock::now();
    const auto call = sent.find(reply->id);
    if (call == sent.end() || !answered.insert(reply->id).second) {
      ++unknown;
      continue;
    }
    const auto* integer = std::get_if<protocol::IntegerResult>(&reply->body);
    const auto* collected = std::get_if<protocol::CollectResult>(&reply->body);
    const bool right = call->second == Kind::version ? integer != nullptr && integer->value == 7
                       : call->second == Kind::bytes ? collected != nullptr && collected->bytes.has_value()
                                                     : collected != nullptr && !collected->bytes.has_value();
    wrongKind += right ? 0 : 1;
  }
  // What fits before the daemon stops reading is about a thousand calls (fewer under ASan on a
  // busy machine: 997 once); half of that shows the flood reached the daemon's limit.
  EXPECT_GT(sent.size(), 500u) << "the flood hardly started";
  EXPECT_EQ(answered.size(), sent.size()) << "calls without an answer; reading ended by " << flooder->lastFailure();
  EXPECT_EQ(wrongKind, 0);
  EXPECT_EQ(unknown, 0) << "answers to calls never made, or twice";
  flooder.reset();

  // Now one that never reads: once its socket is full, the daemon closes it after the stall
  // limit (10 s), while this end still holds it open.
  std::optional<RawConnection> stalled = RawConnection::connect();
  ASSERT_TRUE(stalled && stalled->handshake(10s));
  const std::size_t stalledCalls = flood(*stalled, 3s).sent.size();
  EXPECT_TRUE(stalled->peerClosed(30s)) << "a peer that reads nothing was kept";
  bystander.stop();
  EXPECT_GT(bystander.asked(), 0);
  EXPECT_EQ(bystander.answered(), bystander.asked());
  const DaemonLevel after = expectBackToLevel(before);
  if (memoryIsMeaningful) {
    EXPECT_LT(bystander.peakResidentKiB() - before.residentKiB, 32 * 1024) << "memory while flooded";
  }
  stalled.reset();
  printFigures("flood without reading", before, after,
               std::to_string(sent.size()) + " calls flooded, " + std::to_string(answered.size()) +
                   " answered; while flooded: " + describe(flooded) + "; peak VmRSS seen " +
                   std::to_string(bystander.peakResidentKiB()) + " KiB; stalled peer sent " +
                   std::to_string(stalledCalls) + " calls and was dropped; bystander " +
                   std::to_string(bystander.answered()) + "/" + std::to_string(bystander.asked()));
}

// Counters samples while processes start and end as fast as a few shells can make them.
TEST(ForkStorm, CountersStayCompleteAndKeptDescriptorsFollowTheLiveProcesses) {
  const DaemonLevel before = levelAfterWarmUp(Sampler::real);
  // Processes made since boot, machine-wide.
  auto forks = [] {
    const std::string stat = readFile("/proc/stat");
    const std::size_t at = stat.find("\nprocesses ");
    return at == std::string::npos ? 0LL : std::atoll(stat.c_str() + at + 11);
  };
  const long long forksBefore = forks();

  std::vector<pid_t> storms;
  for (int i = 0; i < 4; ++i) {
    const char* argv[] = {"/bin/sh", "-c", "while :; do /bin/true; done", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    storms.push_back(pid);
  }
  std::atomic<int> samples{0}, failed{0}, withoutMe{0};
  std::vector<std::thread> samplers;
  for (int i = 0; i < 3; ++i) {
    samplers.emplace_back([&] {
      auto client = connectOrFail();
      if (!client) return;
      const auto end = std::chrono::steady_clock::now() + 8s;
      while (std::chrono::steady_clock::now() < end) {
        const std::optional<Bytes> reply = collect(*client, "counters");
        const auto snapshot = reply ? protocol::CounterSnapshot::decoded(*reply) : std::nullopt;
        if (!snapshot) {
          ++failed;
          continue;
        }
        ++samples;
        bool me = false;
        for (const protocol::ProcessCounters& process : snapshot->processes) me = me || process.id == getpid();
        withoutMe += me ? 0 : 1;
      }
    });
  }
  for (std::thread& thread : samplers) thread.join();
  for (pid_t storm : storms) kill(storm, SIGKILL);
  for (pid_t storm : storms) waitpid(storm, nullptr, 0);
  const long long processesStarted = forks() - forksBefore;

  EXPECT_GT(samples.load(), 0);
  EXPECT_EQ(failed.load(), 0) << "counters requests answered with nothing or unreadable";
  EXPECT_EQ(withoutMe.load(), 0) << "a snapshot without the asking process";
  // One more sample lets go of the kept descriptors of every process that has ended.
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  EXPECT_TRUE(collect(*client, "counters").has_value());
  const DaemonLevel sampled = measureDaemon(daemonPid());
  int live = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    live += std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])) ? 1 : 0;
  }
  // Three descriptors per listed process at most; the machine's own processes come and go
  // between the sample and this count, hence the slack.
  EXPECT_LE(sampled.keptProcfsDescriptors, 4 * (live + 50)) << describe(sampled) << ", " << live << " processes";
  EXPECT_LE(sampled.keptForEndedProcesses, 4 * 50) << describe(sampled);
  client.reset();
  const DaemonLevel after = expectBackToLevel(before);
  printFigures("fork storm for 8 s", before, after,
               std::to_string(processesStarted) + " processes made (about " + std::to_string(processesStarted / 8) +
                   " a second), " + std::to_string(samples.load()) +
                   " counters samples, none lost; after one more sample: " + describe(sampled) + " with " +
                   std::to_string(live) + " processes");
}

}  // namespace
}  // namespace tessary::e2e
