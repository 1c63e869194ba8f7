#pragma once
// A supervised child process: launched with an exact executable path and argument list, its
// standard output read through a pipe and handed over in chunks, its standard error sent to
// the null device, and its end reported once through a callback.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace tessary::platform {

// How a child ended: by an uncaught signal (status is the signal number) or by exiting
// (status is the exit code).
struct ChildTermination {
  enum class Reason { exit, uncaughtSignal };
  Reason reason = Reason::exit;
  std::int32_t status = 0;
};

class SupervisedChild {
 public:
  virtual ~SupervisedChild() = default;
  virtual std::int32_t processIdentifier() const = 0;
  // Sends `signal` to the child; the result is not reported (a child that has ended
  // simply does not receive it).
  virtual void sendSignal(int signal) = 0;
  // Sends the termination signal (15); may be called again while the child still runs.
  virtual void terminate() = 0;
  // Stops the output calls; a call already running finishes.
  virtual void stopReading() = 0;
};

struct ChildDescription {
  std::string executable;
  // The arguments after the program name, exactly as given; the program name is `executable`.
  std::vector<std::string> arguments;
  // Bytes of standard output as they can be read, one call at a time, on a background thread.
  std::function<void(Bytes chunk)> onOutput;
  // Once, on a background thread, after the child has ended; gets the ended child.
  std::function<void(SupervisedChild& child, ChildTermination how)> onExit;
};

// A launch gives the running child, or why it could not start.
using LaunchResult = Result<std::shared_ptr<SupervisedChild>>;

class ChildProcessLauncher {
 public:
  virtual ~ChildProcessLauncher() = default;
  // The callbacks may run before this returns, on their own threads.
  virtual LaunchResult launch(ChildDescription description) = 0;
};

}  // namespace tessary::platform
