#pragma once
// Threads started and detached, named and niced like the queues' threads (asio_dispatch.h).
#include <memory>

#include "platform/thread_launcher.h"

namespace tessary::platform::linux_os {

std::unique_ptr<ThreadLauncher> makeDetachedThreadLauncher();

}  // namespace tessary::platform::linux_os
