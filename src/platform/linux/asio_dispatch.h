#pragma once
#include <memory>

#include "platform/dispatch.h"

namespace tessary::platform::linux_os {

// Work queues on Asio thread pools: a concurrent queue is a pool, a serial queue a strand
// on one. Delayed work uses steady timers on the queue's own executor.
std::unique_ptr<Dispatch> makeAsioDispatch();

}  // namespace tessary::platform::linux_os
