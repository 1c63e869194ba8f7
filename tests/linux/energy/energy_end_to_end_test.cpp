// The energy monitor with the real launcher, queues and the sampler stand-in as its child.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "daemon/energy_measurement.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/recording_log.h"
#include "platform/linux/asio_dispatch.h"
#include "platform/linux/child_process_launcher.h"
#include "platform/linux/linux_clock.h"
#include "platform/linux/proc_directory_owners.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return predicate();
}

class EnergyEndToEnd : public ::testing::Test {
 protected:
  std::unique_ptr<platform::ChildProcessLauncher> launcher = platform::linux_os::makeChildProcessLauncher();
  std::unique_ptr<platform::Dispatch> dispatch = platform::linux_os::makeAsioDispatch();
  platform::fake::RecordingLog log;
  platform::JsonEncoder encoder;
  const std::unique_ptr<platform::ProcessOwners> owners = platform::linux_os::makeProcDirectoryOwners();

  std::optional<protocol::EnergyReport> ask(service::Measurement& measurement, bool frequent) {
    const Reply reply = measurement.measure(service::MeasurementRequest{0, frequent, encoder});
    if (!reply) return std::nullopt;
    return protocol::EnergyReport::fromJson(std::string(reply->begin(), reply->end()));
  }
};

TEST_F(EnergyEndToEnd, FrequentRequestsGetAReportAndAKilledChildIsRestarted) {
  platform::linux_os::LinuxClock clock;
  platform::Uptime uptime(clock);
  energy::EnergyMonitor monitor(*launcher, *dispatch, uptime, log, TESSARY_SAMPLER_PATH);
  daemon::EnergyMeasurement measurement(monitor, *owners);

  std::optional<protocol::EnergyReport> first = ask(measurement, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, protocol::EnergyReport(std::nullopt, std::nullopt));
  const std::int32_t childPid = monitor.state().childProcessIdentifier;
  ASSERT_GT(childPid, 0);

  // Forced samples: the first comes about 5 to 6 s after the launch.
  const auto started = std::chrono::steady_clock::now();
  std::optional<protocol::EnergyReport> report;
  while (std::chrono::steady_clock::now() - started < 12s) {
    std::this_thread::sleep_for(2s);
    report = ask(measurement, true);
    ASSERT_TRUE(report);
    if (report->processes) break;
  }
  ASSERT_TRUE(report && report->processes) << "no report within 12 s";
  // Within 12 s, asked every 2 s, where an unforced child reports after 60 s; the window is
  // the child's first sample, from its start (later on a loaded machine) to the signal.
  EXPECT_GT(*report->seconds, 1.0);
  bool sawSampler = false;
  for (const protocol::ProcessReading& process : *report->processes) {
    EXPECT_GT(*process.energyImpact, 0);
    sawSampler = sawSampler || (process.id == childPid && process.name == "tessary-sampler");
  }
  EXPECT_FALSE(report->processes->empty());
  EXPECT_TRUE(sawSampler) << "the sampler itself runs and shows up";

  // Killed from outside with signal 9: logged, stopped, and restarted by the next request.
  ASSERT_EQ(::kill(childPid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !monitor.state().running; }, 10s));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"powermetrics exited with 9"});
  EXPECT_FALSE(monitor.state().tickerActive);
  EXPECT_EQ(ask(measurement, false), protocol::EnergyReport(std::nullopt, std::nullopt));
  EXPECT_TRUE(monitor.state().running);
  EXPECT_NE(monitor.state().childProcessIdentifier, childPid);
}

TEST_F(EnergyEndToEnd, IdleChildIsStoppedBySignal15WithoutALogLine) {
  platform::fake::FakeClock clock;  // moved by hand past the idle limit; the ticks are real
  clock.now = 1000'000'000'000;
  platform::Uptime uptime(clock);
  energy::EnergyMonitor monitor(*launcher, *dispatch, uptime, log, TESSARY_SAMPLER_PATH);
  daemon::EnergyMeasurement measurement(monitor, *owners);
  ASSERT_TRUE(ask(measurement, false));
  const std::int32_t childPid = monitor.state().childProcessIdentifier;
  ASSERT_GT(childPid, 0);

  clock.advance(energy::EnergyMonitor::idleLimitNanoseconds + 1);
  ASSERT_TRUE(eventually([&] { return !monitor.state().running; }, 10s));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_NE(::kill(childPid, 0), 0) << "the child has ended and been reaped";
}

TEST_F(EnergyEndToEnd, MissingExecutableAnswersNothing) {
  platform::linux_os::LinuxClock clock;
  platform::Uptime uptime(clock);
  energy::EnergyMonitor monitor(*launcher, *dispatch, uptime, log, "/nonexistent/powermetrics");
  daemon::EnergyMeasurement measurement(monitor, *owners);
  EXPECT_FALSE(measurement.measure(service::MeasurementRequest{0, false, encoder}).has_value());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Cannot start powermetrics: No such file or directory"});
}

}  // namespace
}  // namespace tessary
