#pragma once
// The bcrypt checks of the HTTP server, run on a thread of their own, one at a time, so that
// no server thread ever waits in one: a scraper whose credentials are remembered is answered
// at once whatever stream of wrong passwords arrives beside it. While a check runs a new one
// is refused rather than queued, so a flood of wrong passwords costs one core and holds no
// connection waiting.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "basic_auth.h"

namespace tessary::exporter {

class PasswordCheck {
 public:
  using Done = std::function<void(bool accepted)>;

  explicit PasswordCheck(const BasicAuth& users);
  ~PasswordCheck();  // as `stop`
  PasswordCheck(const PasswordCheck&) = delete;
  PasswordCheck& operator=(const PasswordCheck&) = delete;

  // Checks `user` and `password` in the background and calls `done` with the verdict, on the
  // check's thread. Returns false, calling neither, when a check is running or after `stop`.
  // `starting` is called first, before the check can end, when the check is taken.
  bool tryStart(std::string user, std::string password, const std::function<void()>& starting, Done done);
  // Refuses new checks and waits for the running one, whose `done` has been called on return.
  void stop();

 private:
  struct Job {
    std::string user, password;
    Done done;
  };
  void run(std::stop_token stop);

  const BasicAuth& users_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<Job> job_;  // taken and not yet finished
  bool stopped_ = false;
  std::jthread thread_;  // last: it starts once the rest is built
};

}  // namespace tessary::exporter
