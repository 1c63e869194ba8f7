#include "platform/linux/detached_thread_launcher.h"

#include <system_error>
#include <thread>

#include "platform/linux/asio_dispatch.h"

namespace tessary::platform::linux_os {
namespace {

class DetachedThreadLauncher final : public ThreadLauncher {
 public:
  bool launch(const QueueAttributes& attributes, std::function<void()> body) override {
    try {
      std::thread([label = attributes.label, qos = attributes.qos, body = std::move(body)] {
        prepareThread(label, qos);
        body();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;  // out of threads: the caller goes on with those it has
    }
  }
};

}  // namespace

std::unique_ptr<ThreadLauncher> makeDetachedThreadLauncher() { return std::make_unique<DetachedThreadLauncher>(); }

}  // namespace tessary::platform::linux_os
