// The daemon: creates the log, the listener's delegate and the listener, in that order,
// resumes the listener and gives the main thread to the main loop for good. It reads no
// command line, environment or file.
#include <csignal>
#include <string>

#include "platform/linux/asio_dispatch.h"
#include "platform/linux/system_log.h"
#include "platform/linux/unix_listener.h"
#include "platform/log_format.h"
#include "service/code_signing_requirement.h"
#include "service/collect_queue.h"
#include "service/helper_service.h"
#include "service/listener.h"

namespace {

std::string socketPath() {
#ifdef TESSARY_TEST_SOCKET_PATH
  // The test-only build publishes where its build put it.
  return TESSARY_TEST_SOCKET_PATH;
#else
  return tessary::platform::linux_os::serviceSocketPath(std::string(tessary::HelperService::label));
#endif
}

tessary::platform::linux_os::ChannelOptions channelOptions() {
  tessary::platform::linux_os::ChannelOptions options;
#ifdef TESSARY_TEST_WRITE_STALL_MS
  options.writeStallTimeout = std::chrono::milliseconds(TESSARY_TEST_WRITE_STALL_MS);
#endif
  return options;
}

}  // namespace

int main() {
  using namespace tessary;
  namespace os = platform::linux_os;
  // A peer that goes away must not kill the daemon through a write.
  std::signal(SIGPIPE, SIG_IGN);

  static const std::unique_ptr<platform::Log> log =
      os::makeSystemLog(std::string(HelperService::label), "service", std::string(HelperService::label));

  static const std::unique_ptr<platform::Dispatch> dispatch = os::makeAsioDispatch();
  static CollectQueue collectQueue(*dispatch);
  // The components fill their measurements in here; one left null is answered with nothing.
  static const MeasurementTable measurements{};
  static Listener delegate(SessionContext{collectQueue, measurements, nullptr},
                           HelperService::codeSigningRequirement(HelperService::clientIdentifier(), HelperService::team));

  static const std::unique_ptr<os::ConnectionGate> gate = os::makePassThroughGate();
  os::ListenerResult created = os::makeUnixListener(socketPath(), *gate, channelOptions());
  if (!created.listener) {
    log->error(platform::formatLogLine("Cannot publish the service: %{public}s", {created.error}));
    return 1;
  }
  static const std::unique_ptr<platform::ServiceListener> listener = std::move(created.listener);
  listener->setDelegate(&delegate);
  listener->resume();

  os::runMainLoop();
}
