#include "energy/energy_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon/energy_measurement.h"
#include "energy/report_stream.h"
#include "platform/fake/fake_child_process.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_process_owners.h"
#include "platform/fake/manual_dispatch.h"
#include "platform/fake/recording_log.h"
#include "plist_text.h"

namespace tessary {
namespace {

using platform::fake::FakeSupervisedChild;
using std::chrono::nanoseconds;
constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t s = 1'000'000'000;
const std::string unusable = "powermetrics report has no elapsed_ns or task list";

class EnergyMonitorTest : public ::testing::Test {
 protected:
  platform::fake::FakeClock clock;
  platform::Uptime uptime{clock};
  platform::fake::RecordingLog log;
  platform::fake::ManualDispatch dispatch;
  platform::fake::FakeChildProcessLauncher launcher;
  std::unique_ptr<energy::EnergyMonitor> monitor =
      std::make_unique<energy::EnergyMonitor>(launcher, dispatch, uptime, log);
  // The owner of the sampled process: a system account, visible to every requester.
  platform::fake::FakeProcessOwners owners{{7, 0}};

  // The reply to one request of `userID`, "<nothing>" for none.
  std::string energy(bool frequent = false, std::uint32_t userID = 501) {
    daemon::EnergyMeasurement measurement(*monitor, owners);
    const platform::JsonEncoder encoder;
    const Reply reply = measurement.measure(service::MeasurementRequest{userID, frequent, encoder});
    return reply ? std::string(reply->begin(), reply->end()) : "<nothing>";
  }
  platform::fake::ManualQueue& tickerQueue() { return dispatch.globalQueue(platform::QualityOfService::utility); }
  // Moves both the clock and the ticker's queue on by `by`.
  void pass(std::uint64_t by) {
    clock.advance(by);
    tickerQueue().advance(nanoseconds(by));
  }
  // Runs the next tick at exactly `at` on the clock.
  void tickAt(std::uint64_t at) {
    clock.now = at;
    tickerQueue().advance(std::chrono::seconds(1));
  }
  std::shared_ptr<FakeSupervisedChild> child() { return launcher.latest(); }
  std::string report(std::uint64_t elapsed = 5 * s) {
    return testing::sampleDocument(elapsed, {testing::task(7, 2, "seven")}) + std::string(1, '\0');
  }
};

TEST_F(EnergyMonitorTest, FirstRequestLaunchesTheExactCommandAndAnswersEmpty) {
  EXPECT_EQ(energy(), "{}");
  ASSERT_EQ(launcher.children().size(), 1u);
  const platform::ChildDescription& description = child()->description();
  EXPECT_EQ(description.executable, "/usr/bin/powermetrics");
  EXPECT_EQ(description.arguments, (std::vector<std::string>{"--samplers", "tasks", "--show-process-energy", "-i",
                                                             "60000", "-f", "plist", "-b", "0"}));
  const energy::EnergyMonitor::State state = monitor->state();
  EXPECT_TRUE(state.running);
  EXPECT_TRUE(state.tickerActive);
  EXPECT_EQ(state.lastReport, clock.now.load());
  EXPECT_FALSE(state.signalPending);

  // Until the first report comes in, every request is answered the same way by the same child.
  pass(2 * s);
  EXPECT_EQ(energy(true), "{}");
  EXPECT_EQ(launcher.attempts(), 1);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(EnergyMonitorTest, RequestsStampTheirTimes) {
  clock.now = 10 * s;
  energy(true);
  EXPECT_EQ(monitor->state().lastRequest, 10 * s);
  EXPECT_EQ(monitor->state().lastFrequentRequest, 10 * s);
  clock.now = 12 * s;
  energy(false);
  EXPECT_EQ(monitor->state().lastRequest, 12 * s);
  EXPECT_EQ(monitor->state().lastFrequentRequest, 10 * s);
}

TEST_F(EnergyMonitorTest, ReportsFromTheChildAreAveraged) {
  energy();
  pass(5 * s);
  child()->emit(report(40 * s));
  EXPECT_EQ(energy(), R"({"processes":[{"id":7,"name":"seven","energyImpact":2}],"seconds":6,"ageSeconds":0})");
}

// A child that stops writing: its last report is served only with what lies within the 60 s
// before each reply, the reply tells how old it is, and after 60 s there is nothing.
TEST_F(EnergyMonitorTest, ASilentChildsReportAgesOutOfTheWindow) {
  clock.now = 1000 * s;
  energy();
  child()->emit(report(40 * s));
  struct Step {
    std::uint64_t at;  // after the report
    std::string reply;
  };
  const Step steps[] = {
      {30 * s, R"({"processes":[{"id":7,"name":"seven","energyImpact":2}],"seconds":30,"ageSeconds":30})"},
      {59 * s, R"({"processes":[{"id":7,"name":"seven","energyImpact":2}],"seconds":1,"ageSeconds":59})"},
      {60 * s, "{}"},
      {200 * s, "{}"},
  };
  for (const Step& step : steps) {
    clock.now = 1000 * s + step.at;
    EXPECT_EQ(energy(), step.reply) << step.at / s << " s after the report";
  }
  EXPECT_TRUE(monitor->state().reports.empty()) << "dropped once out of the window";
}

// Without frequent requests the child samples on its own every 60 s; it is asked for one
// after 50 s anyway, so that a report is always there before the last leaves the window.
TEST_F(EnergyMonitorTest, ASampleIsAskedForBeforeTheNewestReportLeavesTheWindow) {
  clock.now = 100 * s;
  energy();
  child()->emit(report());
  tickAt(149 * s);
  EXPECT_EQ(child()->count(29), 0u);
  tickAt(150 * s);
  EXPECT_EQ(child()->count(29), 1u);
  EXPECT_EQ(monitor->state().signalSent, 150 * s);
}

// Asked for a sample and silent for three signal periods: hung. It is killed, one line is
// logged (its death by our own signal 9 is not), and a new child starts at once.
TEST_F(EnergyMonitorTest, AHungChildIsKilledLoggedOnceAndReplaced) {
  clock.now = 100 * s;
  energy(true);
  child()->emit(report());
  const std::shared_ptr<FakeSupervisedChild> hung = child();
  for (std::uint64_t t = 101; t < 120; ++t) {
    clock.now = t * s;
    energy(true);
    tickAt(t * s);
  }
  EXPECT_EQ(hung->count(29), 1u) << "asked at 105 s, and not again while that is outstanding";
  EXPECT_EQ(hung->count(9), 0u) << "14 s of silence is not yet three periods";
  clock.now = 120 * s;
  energy(true);
  tickAt(120 * s);
  EXPECT_EQ(hung->count(9), 1u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(energy::EnergyMonitor::hungLine)});
  EXPECT_EQ(log.entries()[0].level, platform::LogLevel::warning) << "replaced at once: no failure to act on";
  tickAt(121 * s);
  EXPECT_EQ(hung->count(9), 1u) << "killed once, then waited for";
  hung->killWith(9);
  EXPECT_EQ(log.lines().size(), 1u) << "the end of a child the monitor killed is no failure";
  ASSERT_EQ(launcher.attempts(), 2) << "replaced at once";
  EXPECT_NE(child(), hung);
  const energy::EnergyMonitor::State state = monitor->state();
  EXPECT_TRUE(state.running);
  EXPECT_TRUE(state.tickerActive);
  EXPECT_TRUE(state.reports.empty());
  EXPECT_FALSE(state.signalPending);
}

// The package energy each document gives is summed into a counter that outlives the child,
// and stands beside the processes of every reply.
TEST_F(EnergyMonitorTest, PackageEnergyIsSummedAcrossDocumentsAndChildren) {
  const auto document = [](const std::string& joules) {
    return testing::plistDocument("<key>package_joules</key><real>" + joules +
                                  "</real><key>elapsed_ns</key><integer>5000000000</integer><key>tasks</key><array>" +
                                  testing::taskDictionary(testing::task(7, 2, "seven")) + "</array>") +
           std::string(1, '\0');
  };
  clock.now = 100 * s;
  EXPECT_EQ(energy(), "{}");
  child()->emit(document("12.5"));
  child()->emit(report());  // one without: adds nothing
  child()->emit(document("2.25"));
  EXPECT_EQ(monitor->state().packageJoules, 14.75);
  EXPECT_NE(energy().find(R"("packageJoules":14.75)"), std::string::npos) << energy();
  child()->exitWith(1);
  EXPECT_EQ(energy(), "{}") << "nothing beside an empty report";
  child()->emit(document("0.25"));
  EXPECT_NE(energy().find(R"("packageJoules":15)"), std::string::npos) << energy();
}

TEST_F(EnergyMonitorTest, AnEndAskedForByTheIdleLimitIsNotLoggedHoweverItComes) {
  clock.now = 100 * s;
  energy();
  child()->emit(report());
  tickAt(281 * s);
  ASSERT_EQ(child()->count(15), 1u);
  child()->exitWith(0);  // a sampler that ends on 15 with status 0
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(monitor->state().running);
}

// The sampler reports every process of the machine; each reply keeps those its requester may
// see, by each process's owner when the reply is made, not when it was sampled.
TEST_F(EnergyMonitorTest, EachReplyShowsWhatItsRequesterMaySeeByTheOwnerAtReplyTime) {
  energy();
  pass(5 * s);
  owners.set(8, 1000);
  owners.set(9, 1001);
  child()->emit(testing::sampleDocument(5 * s, {testing::task(7, 2, "seven"), testing::task(8, 4, "mine"),
                                                testing::task(9, 6, "secret"), testing::task(10, 8, "ended")}) +
                std::string(1, '\0'));
  const auto ids = [this](std::uint32_t userID) {
    const std::string text = energy(false, userID);
    const std::optional<protocol::EnergyReport> report = protocol::EnergyReport::fromJson(text);
    std::vector<std::int32_t> seen;
    if (report && report->processes) {
      for (const protocol::ProcessReading& reading : *report->processes) seen.push_back(reading.id);
    }
    return seen;
  };
  EXPECT_EQ(ids(1000), (std::vector<std::int32_t>{7, 8}));
  EXPECT_EQ(ids(1001), (std::vector<std::int32_t>{7, 9}));
  EXPECT_EQ(ids(1002), (std::vector<std::int32_t>{7}));
  EXPECT_EQ(ids(0), (std::vector<std::int32_t>{7, 10}));  // root: no other user's live process
  owners.set(9, 1000);                                    // changed user since the sample
  EXPECT_EQ(ids(1001), (std::vector<std::int32_t>{7}));
  EXPECT_EQ(ids(1000), (std::vector<std::int32_t>{7, 8, 9}));
}

TEST_F(EnergyMonitorTest, IdleLimitTerminatesAtTheFirstTickPastIt) {
  clock.now = 100 * s;
  energy();
  child()->emit(report());  // a report, so no forced samples
  tickAt(100 * s + 180 * s);
  EXPECT_EQ(child()->count(15), 0u);
  tickAt(100 * s + 180 * s + 1);
  EXPECT_EQ(child()->count(15), 1u);
  tickAt(100 * s + 181 * s);
  EXPECT_EQ(child()->count(15), 2u) << "a lingering child is asked again";
  EXPECT_TRUE(monitor->state().running) << "nothing changes until the child has ended";
  EXPECT_EQ(monitor->state().reports.size(), 1u);

  child()->killWith(15);
  const energy::EnergyMonitor::State state = monitor->state();
  EXPECT_FALSE(state.running);
  EXPECT_FALSE(state.tickerActive);
  EXPECT_TRUE(state.reports.empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(child()->reading());
  tickerQueue().advance(std::chrono::seconds(5));
  EXPECT_EQ(tickerQueue().pendingDelayed(), 0u) << "the cancelled ticker stops";
}

TEST_F(EnergyMonitorTest, ForcedSampleSignalRules) {
  struct Case {
    const char* what;
    std::uint64_t frequentAfterReport;  // 0: no frequent request
    std::uint64_t tickAfterReport;
    bool signalled;
  };
  const Case cases[] = {
      {"frequent 2.9 s ago, report 5 s ago", 2100 * ms, 5 * s, true},
      {"frequent 3 s ago", 2 * s, 5 * s, false},
      {"frequent 2.9 s ago, report 4.9 s ago", 2000 * ms, 4900 * ms, false},
      {"no frequent requests, reports present", 0, 30 * s, false},
  };
  for (const Case& c : cases) {
    clock.now = 1000 * s;
    energy();
    child()->emit(report());
    const std::uint64_t reported = clock.now;
    if (c.frequentAfterReport != 0) {
      clock.now = reported + c.frequentAfterReport;
      energy(true);
    }
    tickAt(reported + c.tickAfterReport);
    EXPECT_EQ(child()->count(29), c.signalled ? 1u : 0u) << c.what;
    if (c.signalled) {
      tickAt(reported + c.tickAfterReport + 900 * ms);
      EXPECT_EQ(child()->count(29), 1u) << c.what << ": at most one outstanding";
    }
    child()->killWith(15);
  }
}

TEST_F(EnergyMonitorTest, ChildWithoutReportsIsProddedUntilADocumentArrives) {
  clock.now = 50 * s;
  energy();
  tickAt(54 * s);
  EXPECT_EQ(child()->count(29), 0u);
  tickAt(55 * s);
  EXPECT_EQ(child()->count(29), 1u);
  for (std::uint64_t t = 56; t < 70; ++t) tickAt(t * s);
  EXPECT_EQ(child()->count(29), 1u);
  EXPECT_TRUE(monitor->state().signalPending);

  // A document that is no property list still counts as an arrival.
  child()->emit("not a property list</plist>");
  EXPECT_EQ(log.lines(), std::vector<std::string>{unusable});
  EXPECT_EQ(log.entries()[0].level, platform::LogLevel::warning);
  EXPECT_FALSE(monitor->state().signalPending);
  EXPECT_EQ(monitor->state().lastReport, 69 * s);
  EXPECT_TRUE(monitor->state().reports.empty());
  tickAt(74 * s);
  EXPECT_EQ(child()->count(29), 2u) << "still no report: prodded again 5 s later";
}

TEST_F(EnergyMonitorTest, EndsOfTheChildAreLoggedUnlessBySignal15) {
  struct Case {
    bool bySignal;
    int status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {false, 1, {"powermetrics exited with 1"}},
      {false, 0, {"powermetrics exited with 0"}},
      {true, 9, {"powermetrics exited with 9"}},
      {true, 15, {}},
  };
  int launches = 0;
  for (const Case& c : cases) {
    platform::fake::RecordingLog caseLog;
    energy::EnergyMonitor caseMonitor(launcher, dispatch, uptime, caseLog);
    daemon::EnergyMeasurement measurement(caseMonitor, owners);
    const platform::JsonEncoder encoder;
    measurement.measure(service::MeasurementRequest{0, false, encoder});
    ++launches;
    child()->emit(report());
    c.bySignal ? child()->killWith(c.status) : child()->exitWith(c.status);
    EXPECT_EQ(caseLog.lines(), c.lines);
    // A warning, of one kind whatever the status, so that a child failing at every start is
    // rate-limited as one.
    for (const auto& entry : caseLog.entries()) {
      EXPECT_EQ(entry.level, platform::LogLevel::warning);
      EXPECT_EQ(entry.kind, "powermetrics exited with %d");
    }
    EXPECT_FALSE(caseMonitor.state().running);
    EXPECT_FALSE(caseMonitor.state().tickerActive);
    EXPECT_TRUE(caseMonitor.state().reports.empty());
    EXPECT_EQ(measurement.measure(service::MeasurementRequest{0, false, encoder}), Reply(Bytes{'{', '}'}));
    ++launches;
    EXPECT_EQ(launcher.attempts(), launches) << "the next request restarts the child";
  }
}

TEST_F(EnergyMonitorTest, LaunchFailureAnswersNothingAndKeepsTheStamps) {
  launcher.failWith = "No such file or directory";
  clock.now = 20 * s;
  EXPECT_EQ(energy(true), "<nothing>");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Cannot start powermetrics: No such file or directory"});
  EXPECT_EQ(log.entries()[0].level, platform::LogLevel::error);
  energy::EnergyMonitor::State state = monitor->state();
  EXPECT_FALSE(state.running);
  EXPECT_FALSE(state.tickerActive);
  EXPECT_EQ(tickerQueue().pendingDelayed(), 0u);
  EXPECT_EQ(state.lastRequest, 20 * s);
  EXPECT_EQ(state.lastFrequentRequest, 20 * s);

  launcher.failWith.clear();
  EXPECT_EQ(energy(), "{}");
  EXPECT_EQ(launcher.attempts(), 2);
  EXPECT_TRUE(monitor->state().running);
}

TEST_F(EnergyMonitorTest, SimultaneousFirstRequestsStartOneChild) {
  std::vector<std::thread> threads;
  std::vector<std::string> replies(8);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = energy(i % 2 == 0); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(launcher.attempts(), 1);
  for (const std::string& reply : replies) EXPECT_EQ(reply, "{}");
}

TEST_F(EnergyMonitorTest, EndOfAnEarlierChildChangesNothing) {
  energy();
  const std::shared_ptr<FakeSupervisedChild> first = child();
  first->exitWith(1);
  energy();
  const std::shared_ptr<FakeSupervisedChild> second = child();
  ASSERT_NE(first, second);
  second->emit(report());
  // The first child's end delivered again, late.
  first->description().onExit(*first, {platform::ChildTermination::Reason::exit, 3});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"powermetrics exited with 1"});
  EXPECT_TRUE(monitor->state().running);
  EXPECT_EQ(monitor->state().reports.size(), 1u);
}

TEST_F(EnergyMonitorTest, OutputIsFramedIntoReports) {
  clock.now = 3 * s;
  energy();
  // Two documents in one chunk, the second with a duration longer than the clock.
  child()->emit(std::string("\0junk", 5) + report(2 * s) + report(10 * s));
  energy::EnergyMonitor::State state = monitor->state();
  ASSERT_EQ(state.reports.size(), 2u);
  EXPECT_EQ(state.reports[0].start, 1 * s);
  EXPECT_EQ(state.reports[0].end, 3 * s);
  EXPECT_EQ(state.reports[1].start, 0u);
  EXPECT_EQ(state.reports[1].end, 3 * s);
  EXPECT_EQ(state.reports[0].readings.size(), 1u);

  // A document split over chunks, its end split too.
  const std::string next = report();
  const std::size_t split = next.find("</plist>") + 3;
  child()->emit(next.substr(0, 40));
  child()->emit(next.substr(40, split - 40));
  EXPECT_EQ(monitor->state().reports.size(), 2u);
  EXPECT_GT(monitor->state().outputBytes, 0u);
  child()->emit(next.substr(split));
  EXPECT_EQ(monitor->state().reports.size(), 3u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(EnergyMonitorTest, ReportsOlderThan60SecondsAreTrimmed) {
  clock.now = 100 * s;
  energy();
  child()->emit(report());
  clock.now = 160 * s - 1;
  child()->emit(report());
  EXPECT_EQ(monitor->state().reports.size(), 2u);
  clock.now = 160 * s;
  child()->emit(report());
  const energy::EnergyMonitor::State state = monitor->state();
  ASSERT_EQ(state.reports.size(), 2u);
  EXPECT_EQ(state.reports.front().end, 160 * s - 1);
}

TEST_F(EnergyMonitorTest, OversizedDocumentIsDroppedWithoutLosingTheNextOne) {
  energy();
  std::string big = "<plist><dict><key>elapsed_ns</key><string>";
  child()->emit(big);
  const std::string chunk(1 << 20, 'x');
  for (std::size_t sent = 0; sent <= energy::ReportStream::maxDocumentBytes; sent += chunk.size()) child()->emit(chunk);
  EXPECT_LE(monitor->state().outputBytes, energy::ReportStream::maxDocumentBytes + chunk.size());
  child()->emit("</string></dict></plist>" + report());
  EXPECT_EQ(log.lines(), std::vector<std::string>{unusable});
  EXPECT_EQ(monitor->state().reports.size(), 1u);
  EXPECT_EQ(monitor->state().outputBytes, 0u) << "the NUL after the last document is dropped at once";
}

TEST_F(EnergyMonitorTest, DroppingTheMonitorEndsItsChildQuietly) {
  energy();
  const std::shared_ptr<FakeSupervisedChild> running = child();
  monitor.reset();
  EXPECT_EQ(running->count(15), 1u);
  running->emit(report());
  running->killWith(15);
  tickerQueue().advance(std::chrono::seconds(3));
  EXPECT_TRUE(log.lines().empty());
}

// The daemon's stop: the child is asked to end, killed when it does not, and nothing starts
// again; neither end is logged, since both signals are the stop's own. `endsOn` is the signal
// the fake child dies of (0: none).
TEST_F(EnergyMonitorTest, StopEndsTheChildAndStartsNoOther) {
  struct Case {
    int endsOn;
    bool seen;
    std::vector<int> signals;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {15, true, {15}, {}},
      {9, true, {15, 9}, {}},  // killed at the daemon's stop: a normal stop logs nothing
      {0, false, {15, 9}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endsOn);
    platform::fake::FakeChildProcessLauncher children;
    platform::fake::RecordingLog lines;
    energy::EnergyMonitor stopping(children, dispatch, uptime, lines);
    stopping.request(false);
    const std::shared_ptr<FakeSupervisedChild> running = children.latest();
    ASSERT_TRUE(running);
    std::atomic<bool> done{false};
    std::thread dies([&] {
      while (!done && (c.endsOn == 0 || running->count(c.endsOn) == 0)) std::this_thread::yield();
      if (c.endsOn != 0) running->killWith(c.endsOn);
    });
    EXPECT_EQ(stopping.stop(std::chrono::milliseconds(200)), c.seen);
    done = true;
    dies.join();
    EXPECT_EQ(running->signals(), c.signals);
    EXPECT_EQ(lines.lines(), c.logged);
    EXPECT_FALSE(stopping.request(false));
    EXPECT_EQ(children.attempts(), 1) << "a stopped monitor started another child";
    EXPECT_FALSE(stopping.state().tickerActive);
  }
}

TEST_F(EnergyMonitorTest, StopWithoutAChildReturnsAtOnce) {
  EXPECT_TRUE(monitor->stop(std::chrono::hours(1)));
  EXPECT_EQ(energy(), "<nothing>");
  EXPECT_EQ(launcher.attempts(), 0);
}

}  // namespace
}  // namespace tessary
