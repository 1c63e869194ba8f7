// Runs the daemon's dispatch in this process: a version call and one collect per operation,
// each answer printed. Useful before the socket and the sandbox are in place.
#include <unistd.h>

#include <cstdio>
#include <future>

#include "hardware/hardware_measurement.h"
#include "platform/linux/asio_dispatch.h"
#include "platform/linux/linux_sensor_controller.h"
#include "service/client_session.h"

int main() {
  using namespace tessary;
  auto dispatch = platform::linux_os::makeAsioDispatch();
  CollectQueue queue(*dispatch);
  auto sensors = platform::linux_os::makeLinuxSensorController("/sys");
  HardwareMeasurement hardware(*sensors);
  MeasurementTable measurements;
  measurements.hardware = &hardware;
  ClientSession session(SessionContext{queue, measurements}, static_cast<std::uint32_t>(geteuid()));

  session.version([](std::int64_t version) { std::printf("version: %lld\n", static_cast<long long>(version)); });
  for (HelperService::Operation operation : HelperService::allOperations) {
    std::promise<Reply> answer;
    session.collect(std::string(HelperService::wireName(operation)), [&](Reply reply) { answer.set_value(std::move(reply)); });
    const Reply reply = answer.get_future().get();
    const std::string name(HelperService::wireName(operation));
    if (!reply) {
      std::printf("%s: nothing\n", name.c_str());
    } else {
      std::printf("%s: %zu bytes: %.*s\n", name.c_str(), reply->size(),
                  reply->size() > 200 ? 200 : static_cast<int>(reply->size()), reinterpret_cast<const char*>(reply->data()));
    }
  }
  return 0;
}
