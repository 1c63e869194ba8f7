#pragma once
// Basic authentication against the bcrypt hashes of the web configuration file, verified by
// the system's crypt library (libxcrypt).
//
// Timing tells an outsider nothing about which user names exist: the name is compared with
// every configured one in constant time, and an unknown name is checked against a hash made
// at start at the highest cost configured, so it takes as long as a known one. Checks run one
// at a time, so a stream of wrong passwords keeps at most one core busy. A success is kept
// (as a SHA-256 digest of name and password, never the password) so that a scraper's every
// scrape does not pay a bcrypt; failures are not kept, so no one can push a scraper's entry
// out by failing.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tessary::exporter {

class BasicAuth {
 public:
  // Fails naming the first user whose hash is not a bcrypt hash the system can check.
  static Result<BasicAuth> make(const std::vector<std::pair<std::string, std::string>>& users);

  // Whether `user` with `password` is one of the configured users. Safe from any thread.
  bool accepts(std::string_view user, std::string_view password) const;

  BasicAuth(BasicAuth&&) noexcept;
  BasicAuth& operator=(BasicAuth&&) noexcept;
  ~BasicAuth();

 private:
  struct State;
  explicit BasicAuth(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether `a` and `b` are equal, taking time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tessary::exporter
