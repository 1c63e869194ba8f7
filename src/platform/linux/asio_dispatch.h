#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "platform/dispatch.h"

namespace tessary::platform::linux_os {

struct AsioDispatchOptions {
  // Threads of each queue made concurrent, and of each global queue. What runs on them is
  // short (the process walks have a serial queue, one thread, of their own), so a few are
  // enough; every thread is a stack and, with the allocator's defaults, an arena of its own.
  std::size_t concurrentQueueThreads = 4;
  std::size_t globalQueueThreads = 2;
};

// Work queues on Asio I/O contexts, each run by threads of its own: a concurrent queue by
// several, a serial queue by one. Delayed work uses steady timers on the queue's executor.
// Every thread carries its queue's label (its first 15 bytes, all a thread name holds) and
// runs at the nice value of its quality of service (utility 10, background 15, the others 0),
// or at the one it inherited where that is higher.
std::unique_ptr<Dispatch> makeAsioDispatch(AsioDispatchOptions options = {});

// The nice value that a thread of that quality of service runs at.
int niceValueFor(QualityOfService qos);

// Names the calling thread after `label` and lowers it to the nice value of `qos`, as every
// queue's threads are; both best effort (a thread that keeps the default name or priority
// still does its work).
void prepareThread(const std::string& label, QualityOfService qos);

}  // namespace tessary::platform::linux_os
