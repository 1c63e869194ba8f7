// The daemon: creates the log, the listener's delegate and the listener, in that order,
// resumes the listener, and gives the main thread to waiting for a stop signal. It reads no
// command line, environment or file but the group database, for the gids of the client
// group (without which it does not start) and of the administrators' group.
//
// A stop (SIGTERM, SIGINT or SIGHUP) removes the published socket, stops accepting, ends the
// sampler child and reaps it, and exits with status 0: a stop asked for is not a failure.
// The start and the stop are each one line at level info; what goes wrong is logged at
// error, or at warning where the daemon carries on (a sampler that ended or wrote garbage).
#include <chrono>
#include <csignal>
#include <string>

#include "daemon/counters_measurement.h"
#include "daemon/energy_measurement.h"
#include "daemon/hardware_measurement.h"
#include "gate/code_signing_connection_gate.h"
#include "gate/gate_settings.h"
#include "platform/linux/asio_dispatch.h"
#include "platform/linux/child_process_launcher.h"
#include "platform/linux/detached_thread_launcher.h"
#include "platform/linux/group_lookup.h"
#include "platform/linux/linux_clock.h"
#include "platform/linux/linux_file_system.h"
#include "platform/linux/linux_sensor_controller.h"
#include "platform/linux/proc_directory_owners.h"
#include "platform/linux/process_resources.h"
#include "platform/linux/process_source.h"
#include "platform/linux/procfs_name_reader.h"
#include "platform/linux/procfs_peer_probe.h"
#include "platform/linux/spawn_launcher.h"
#include "platform/linux/stop_signals.h"
#include "platform/linux/system_log.h"
#include "platform/linux/unix_listener.h"
#include "platform/log_format.h"
#include "protocol/helper_service.h"
#include "protocol/wire_format.h"
#include "service/collect_queue.h"
#include "service/listener.h"
#include "service/uninstall.h"
#include "system/descriptor_limit.h"

namespace {

std::string socketPath() {
#ifdef TESSARY_TEST_SOCKET_PATH
  // The test-only build publishes where its build put it.
  return TESSARY_TEST_SOCKET_PATH;
#else
  return tessary::protocol::HelperService::socketPath();
#endif
}

tessary::platform::linux_os::ChannelOptions channelOptions() {
  tessary::platform::linux_os::ChannelOptions options;
  options.maxIncomingPayload = tessary::protocol::maxCallPayload;
#ifdef TESSARY_TEST_WRITE_STALL_MS
  options.writeStallTimeout = std::chrono::milliseconds(TESSARY_TEST_WRITE_STALL_MS);
#endif
  return options;
}

// The client group's gid: the build's name looked up now (the test build's end-to-end daemon
// takes a number, so that tests on a host without the group lay out a setgid client). Nothing
// in the development setting.
tessary::Result<std::optional<std::uint32_t>> clientGroup() {
#ifdef TESSARY_TEST_CLIENT_GROUP_ID
  return std::optional<std::uint32_t>(TESSARY_TEST_CLIENT_GROUP_ID);
#else
  const auto name = tessary::gate::buildClientGroupName();
  if (!name) return std::optional<std::uint32_t>();
  auto found = tessary::platform::linux_os::groupIDOf(std::string(*name));
  if (!found) return found.error();
  return std::optional<std::uint32_t>(found.value());
#endif
}

}  // namespace

int main() {
  using namespace tessary;
  namespace os = platform::linux_os;
  // Before any thread starts, so that all of them inherit the block and the signals wait
  // for the main thread.
  os::blockStopSignals();
  // A peer that goes away must not kill the daemon through a write.
  std::signal(SIGPIPE, SIG_IGN);

  static const std::unique_ptr<os::SystemLog> log = os::makeSystemLog(
      std::string(protocol::HelperService::label), "service", std::string(protocol::HelperService::label));

  // The process's own resources, set before any thread starts. Descriptors: the counters
  // sample keeps four per process, as many as the limit allows. Memory: samples run one at a
  // time on any collect thread, so with an arena per thread each arena grows to the largest
  // sample; one arena holds one such peak, big blocks are mapped on their own, and a sample
  // after the process count has halved hands the rest back.
  (void)tessary::system::raiseDescriptorLimit();
  os::boundAllocator(/*arenas=*/1, /*mmapThresholdBytes=*/128 * 1024);
  static os::AllocatorMemoryRelease memoryRelease;
  // The collect queue's threads run energy and hardware only; the process walks have a
  // thread of their own.
  constexpr std::size_t collectThreads = 4;
  static const std::unique_ptr<platform::Dispatch> dispatch =
      os::makeAsioDispatch({.concurrentQueueThreads = collectThreads, .globalQueueThreads = 2});

  // What the sessions share. Every object here lives until the process ends.
  static os::LinuxClock clock;
  static const platform::Uptime uptime(clock);
  static service::CollectQueue collectQueue(*dispatch, {.concurrency = collectThreads, .clock = &uptime});
  static const std::unique_ptr<platform::ProcessInfo> processes = os::makeProcessSource(os::ProcfsOptions{}, *log);
  // Long names are read by threads of their own, away from the sample (a process can hold the
  // read up for as long as it likes), the same way whichever source lists the processes; the
  // threads are detached, so a stop never waits for one.
  static const std::unique_ptr<platform::ThreadLauncher> threads = os::makeDetachedThreadLauncher();
  static counters::NameResolver names(os::makeProcfsNameReader("/proc"), *threads, uptime);
  static counters::Counters counterSampler(*processes, uptime, &memoryRelease, &names);
  static daemon::CountersMeasurement counters(counterSampler);
  static const std::unique_ptr<platform::ChildProcessLauncher> launcher = os::makeChildProcessLauncher();
  static energy::EnergyMonitor monitor(*launcher, *dispatch, uptime, *log);
  static const std::unique_ptr<platform::ProcessOwners> owners = os::makeProcDirectoryOwners("/proc");
  static daemon::EnergyMeasurement energy(monitor, *owners);
  static const std::unique_ptr<platform::SensorController> sensors = os::makeLinuxSensorController("/sys");
  static daemon::HardwareMeasurement hardware(*sensors);
  static const service::MeasurementTable measurements{&counters, &energy, &hardware};
  static os::LinuxFileSystem files;
  static os::SpawnLauncher spawner;
  static os::ImmediateExit processExit(log.get());
  static service::SelfUninstaller uninstaller(files, spawner, processExit, *dispatch, *log);

  // Without its group there are no administrators but root: only root may uninstall.
  const auto administrators = os::groupIDOf(TESSARY_ADMINISTRATORS_GROUP);
  const std::optional<std::uint32_t> administratorsGroup =
      administrators ? std::optional<std::uint32_t>(administrators.value()) : std::nullopt;
  static service::Listener delegate(
      service::SessionContext{collectQueue, measurements, &uninstaller, administratorsGroup},
      protocol::HelperService::codeSigningRequirement(protocol::HelperService::clientIdentifier(),
                                                      protocol::HelperService::team));

  // Only the signed client gets a message through; refused peers are closed without a word.
  // Fail closed: a gate without the client group would admit relays and injected clients.
  const auto group = clientGroup();
  if (!group) {
    platform::writeLog(*log, platform::LogLevel::error, "Cannot find the client group: %{public}s",
                       {group.error().description});
    processExit.exit(1);
    return 1;
  }
  auto gateSettings = gate::buildGateSettings();
  gateSettings.peer.clientGroup = group.value();
  static const std::unique_ptr<platform::ConnectionGate> gate =
      gate::makeCodeSigningConnectionGate(gateSettings, os::makeProcfsPeerProbe());
  os::ListenerResult created = os::makeUnixListener(socketPath(), *gate, channelOptions());
  if (!created) {
    platform::writeLog(*log, platform::LogLevel::error, "Cannot publish the service: %{public}s",
                       {created.error().description});
    processExit.exit(1);
    return 1;
  }
  static const std::unique_ptr<os::UnixServiceListener> listener = std::move(created).value();
  listener->setDelegate(&delegate);
  listener->resume();
  platform::writeLog(*log, platform::LogLevel::info, "Serving version %d at %{public}s",
                     {protocol::HelperService::version, std::string_view(socketPath())});

  const int stopSignal = os::awaitStopSignal();
  // While the listening socket is open no later instance replaces the file, so this removes
  // our own socket and never a successor's.
  os::unpublish(listener->published());
  listener->stopAccepting();
  // The sampler stand-in ends within milliseconds of signal 15; one that ignores it is killed.
  monitor.stop(std::chrono::milliseconds(700));
  platform::writeLog(*log, platform::LogLevel::info, "Stopped by signal %d", {std::int64_t{stopSignal}});
  // Nothing else needs an orderly end: the kernel closes every connection and descriptor.
  // Running the destructors instead would race the measurements still in flight on the
  // queues against the objects they answer through.
  processExit.exit(0);
}
