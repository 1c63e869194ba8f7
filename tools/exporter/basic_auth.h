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
// out by failing. A password holding a NUL byte is refused: crypt would read it only up to
// the NUL, and so accept the right password followed by anything.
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

  // Whether `user` with `password` is one of the configured users: `remembered`, or else
  // `verified`. Safe from any thread.
  bool accepts(std::string_view user, std::string_view password) const;
  // Whether they are a success kept from an earlier check: a digest, no bcrypt, never waiting
  // behind one.
  bool remembered(std::string_view user, std::string_view password) const;
  // Whether they pass the bcrypt check (one at a time; the time of one at the highest cost
  // configured), kept when they do.
  bool verified(std::string_view user, std::string_view password) const;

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
