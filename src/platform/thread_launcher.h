#pragma once
// Threads that are started and never joined, for work that may block in the kernel for as
// long as another process likes (a read that waits on that process's locks). A work queue's
// threads are fixed and its destruction waits for them; a thread given up here is simply
// left to finish, or to end with the daemon.
#include <functional>

#include "platform/dispatch.h"

namespace tessary::platform {

class ThreadLauncher {
 public:
  virtual ~ThreadLauncher() = default;
  // Runs `body` on a new thread that carries `attributes.label` and runs at the priority of
  // its quality of service, as a queue's threads do. False when no thread could be started.
  // Nothing waits for the thread: `body` must own, or share the ownership of, all it touches.
  virtual bool launch(const QueueAttributes& attributes, std::function<void()> body) = 0;
};

}  // namespace tessary::platform
