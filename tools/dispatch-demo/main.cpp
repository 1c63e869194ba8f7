// Runs the daemon's dispatch in this process: a version call and one collect per operation,
// each answer printed. Useful before the socket and the sandbox are in place.
#include <unistd.h>

#include <cstdio>
#include <future>

#include "counters/counters_measurement.h"
#include "energy/energy_measurement.h"
#include "hardware/hardware_measurement.h"
#include "platform/linux/child_process_launcher.h"
#include "platform/linux/linux_clock.h"
#include "platform/linux/procfs_process_info.h"
#include "platform/linux/system_log.h"
#include "platform/linux/asio_dispatch.h"
#include "platform/linux/linux_sensor_controller.h"
#include "service/client_session.h"

// Wires the daemon's measurements together on the stack and drives one client session through
// them. The pieces refer to each other by reference or pointer, so declaration order matters:
// locals are destroyed in reverse, which ends the session before the measurements, and the
// dispatch last of all.
int main() {
  using namespace tessary;
  auto dispatch = platform::linux_os::makeAsioDispatch();
  CollectQueue queue(*dispatch);
  platform::linux_os::LinuxClock clock;
  const Uptime uptime(clock);
  auto log = platform::linux_os::makeSystemLog(std::string(HelperService::label), "service", "tessary-dispatch-demo");
  auto processes = platform::linux_os::makeProcfsProcessInfo("/proc");
  Counters counterSampler(*processes, uptime);
  CountersMeasurement counters(counterSampler);
  auto launcher = platform::linux_os::makeChildProcessLauncher();
  EnergyMonitor monitor(*launcher, *dispatch, uptime, *log);
  EnergyMeasurement energy(monitor);
  auto sensors = platform::linux_os::makeLinuxSensorController("/sys");
  HardwareMeasurement hardware(*sensors);
  // The table holds plain pointers to the locals above and owns none of them.
  MeasurementTable measurements;
  measurements.counters = &counters;
  measurements.energy = &energy;
  measurements.hardware = &hardware;
  // The session's client id is this process's own effective user.
  ClientSession session(SessionContext{queue, measurements}, static_cast<std::uint32_t>(geteuid()));

  session.version([](std::int64_t version) { std::printf("version: %lld\n", static_cast<long long>(version)); });
  for (HelperService::Operation operation : HelperService::allOperations) {
    // A fresh promise for each operation, since a promise can be set only once. The callback
    // captures it by reference.
    std::promise<Reply> answer;
    session.collect(std::string(HelperService::wireName(operation)), [&](Reply reply) { answer.set_value(std::move(reply)); });
    // Blocks until the callback has delivered, so operations run strictly one after another and
    // the next collect starts only once this answer is in.
    const Reply reply = answer.get_future().get();
    const std::string name(HelperService::wireName(operation));
    if (!reply) {
      std::printf("%s: nothing\n", name.c_str());
    } else if (!reply->empty() && reply->front() == '{') {
      // The precision bounds the print by the reply's size, as its bytes need not end in a NUL.
      std::printf("%s: %.*s\n", name.c_str(), static_cast<int>(reply->size()), reinterpret_cast<const char*>(reply->data()));
    } else {
      // An answer that is present but empty also lands here and prints as 0 bytes, unlike a
      // missing one.
      std::printf("%s: %zu bytes of binary snapshot\n", name.c_str(), reply->size());
    }
  }
  return 0;
}
