#pragma once
// The live view's calls to the service, on a thread of their own so that keys answer while a
// call waits: one sample on request ("counters", "energyFrequent", "hardware", then the
// machine's procfs files), handed over whole. When the connection fails it is dropped and the
// next request connects anew, so a restarted daemon is found again without the person doing
// anything. Each delivery writes a byte to a descriptor the terminal loop waits on.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/result.h"
#include "client/helper_client.h"
#include "system/procfs_read.h"
#include "top_model.h"

namespace tessary::cli {

using Connect = std::function<Result<std::unique_ptr<client::HelperClient>, client::Error>()>;

struct Delivery {
  std::optional<Sample> sample;          // the counters came (energy or hardware may have failed)
  std::optional<client::Error> failure;  // why they did not
  bool reconnected = false;              // over a connection made for this sample
  std::int64_t version = 0;              // the service's, on this connection
};

class Sampler {
 public:
  // `wakeFd` gets a byte per delivery. Signals are blocked on the sampler's thread, so that
  // they reach the terminal loop.
  Sampler(std::unique_ptr<client::HelperClient> connected, std::int64_t version, Connect connect,
          std::chrono::milliseconds callTimeout, int wakeFd);
  // Quitting does not wait for a call under way (a stopped daemon answers no call before its
  // deadline): the thread is left to end by itself, with the state it owns.
  ~Sampler();
  // Stops sampling as the destructor does; true when a call was under way and its thread was
  // left running. The process must then end without running static destructors, which
  // that thread may still be using (std::_Exit after flushing).
  bool stop();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Starts a sample unless one is under way.
  void request();
  // The latest delivery, once.
  std::optional<Delivery> take();
  // Since when the sample under way has been running, if one is.
  std::optional<std::chrono::steady_clock::time_point> busySince() const;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);
  static Delivery sampleOnce(State& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
  bool stopped_ = false;
  bool leftRunning_ = false;
};

// The text of the clock now, "07:41:03".
std::string wallClock();

}  // namespace tessary::cli
