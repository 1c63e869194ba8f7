#include "basic_auth.h"

#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <mutex>

namespace tessary::exporter {
namespace {

using Digest = std::array<std::uint8_t, 32>;

constexpr std::size_t keptSuccesses = 16;  // scrapers are few; each keeps one entry

bool bcryptPrefix(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// The cost of a well-formed bcrypt hash ("$2y$10$..." is 10).
unsigned long costOf(std::string_view hash) {
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');  // 0 to 39: the caller checked the digits
  return static_cast<unsigned long>(cost);
}

Digest digestOf(std::string_view user, std::string_view password) {
  std::string input;
  input.reserve(user.size() + password.size() + 1);
  input.append(user).push_back('\0');  // a user name never holds one, so the split is unique
  input.append(password);
  Digest digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, input.data(), input.size(), digest.data());
  return digest;
}

}  // namespace

bool constantTimeEquals(std::string_view a, std::string_view b) {
  const std::size_t longest = a.size() > b.size() ? a.size() : b.size();
  std::uint8_t difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < longest; ++i) {
    const auto x = static_cast<std::uint8_t>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<std::uint8_t>(i < b.size() ? b[i] : 0);
    difference |= static_cast<std::uint8_t>(x ^ y);
  }
  return difference == 0;
}

struct BasicAuth::State {
  std::vector<std::pair<std::string, std::string>> users;
  std::string unknownUserHash;  // checked for names no user has, at the highest cost

  std::mutex checking;  // one bcrypt at a time; guards `scratch`
  crypt_data scratch{};

  mutable std::mutex keeping;
  std::vector<Digest> successes;  // the latest `keptSuccesses`
  std::size_t nextSlot = 0;

  // The hash crypt makes of `password` with the setting of `hash`, or empty when it cannot.
  std::string hashed(const std::string& password, const std::string& hash) {
    std::lock_guard lock(checking);
    const char* out = crypt_rn(password.c_str(), hash.c_str(), &scratch, sizeof scratch);
    return out != nullptr ? std::string(out) : std::string();
  }

  bool kept(const Digest& digest) const {
    std::lock_guard lock(keeping);
    bool found = false;
    const std::string_view wanted(reinterpret_cast<const char*>(digest.data()), digest.size());
    for (const Digest& one : successes) {
      found |= constantTimeEquals(std::string_view(reinterpret_cast<const char*>(one.data()), one.size()), wanted);
    }
    return found;
  }

  void keep(const Digest& digest) {
    std::lock_guard lock(keeping);
    if (successes.size() < keptSuccesses) {
      successes.push_back(digest);
    } else {
      successes[nextSlot] = digest;
      nextSlot = (nextSlot + 1) % keptSuccesses;
    }
  }
};

Result<BasicAuth> BasicAuth::make(const std::vector<std::pair<std::string, std::string>>& users) {
  auto state = std::make_unique<State>();
  unsigned long highestCost = 4;
  for (const auto& [user, hash] : users) {
    // A bcrypt hash is 60 characters: "$2y$", the cost, "$", 22 of salt and 31 of hash. Crypt
    // must take its salt and give back a hash of the same form; the probe runs at the lowest
    // cost, as the salt is all it checks.
    const bool wellFormed = hash.size() == 60 && bcryptPrefix(hash) && hash[6] == '$' && hash[4] >= '0' &&
                            hash[4] <= '3' && hash[5] >= '0' && hash[5] <= '9' && costOf(hash) >= 4 &&
                            costOf(hash) <= 31;
    std::string lowestCost = hash;
    if (wellFormed) lowestCost.replace(4, 2, "04");
    const std::string probe = wellFormed ? state->hashed("probe", lowestCost) : std::string();
    if (probe.size() != hash.size() || probe.compare(0, 29, lowestCost, 0, 29) != 0) {
      return Failure{"basic_auth_users." + user +
                     " is not a bcrypt hash (\"$2y$10$\" and 53 more characters; make one with "
                     "htpasswd -nBC 10 \"\" | tr -d ':\\n')"};
    }
    if (costOf(hash) > highestCost) highestCost = costOf(hash);
    state->users.emplace_back(user, hash);
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", highestCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Failure{"cannot make a bcrypt setting (crypt_gensalt_rn)"};
  }
  state->unknownUserHash = state->hashed("no user has this password", setting);
  if (state->unknownUserHash.empty()) return Failure{"cannot make a bcrypt hash (crypt_rn)"};
  return BasicAuth(std::move(state));
}

namespace {

// The configured hash of `user`, or the unknown-user hash; every name compared, no early exit.
std::pair<const std::string*, bool> hashOf(const std::vector<std::pair<std::string, std::string>>& users,
                                           const std::string& unknownUserHash, std::string_view user) {
  const std::string* hash = &unknownUserHash;
  bool known = false;
  for (const auto& [name, userHash] : users) {
    const bool same = constantTimeEquals(name, user);
    hash = same ? &userHash : hash;
    known |= same;
  }
  return {hash, known};
}

}  // namespace

bool BasicAuth::accepts(std::string_view user, std::string_view password) const {
  return remembered(user, password) || verified(user, password);
}

namespace {

// Crypt reads a password only up to a NUL, and the digest of a success splits name from
// password at one.
bool readable(std::string_view user, std::string_view password) {
  return user.find('\0') == std::string_view::npos && password.find('\0') == std::string_view::npos;
}

}  // namespace

bool BasicAuth::remembered(std::string_view user, std::string_view password) const {
  if (!readable(user, password)) return false;
  const bool known = hashOf(state_->users, state_->unknownUserHash, user).second;
  return known && state_->kept(digestOf(user, password));
}

bool BasicAuth::verified(std::string_view user, std::string_view password) const {
  const auto [hash, known] = hashOf(state_->users, state_->unknownUserHash, user);
  const bool whole = readable(user, password);
  // A password crypt would cut short still costs its bcrypt, as any wrong one does.
  const std::string made = state_->hashed(whole ? std::string(password) : std::string(), *hash);
  const bool accepted = !made.empty() && constantTimeEquals(made, *hash) && known && whole;
  if (accepted) state_->keep(digestOf(user, password));
  return accepted;
}

BasicAuth::BasicAuth(std::unique_ptr<State> state) : state_(std::move(state)) {}
BasicAuth::BasicAuth(BasicAuth&&) noexcept = default;
BasicAuth& BasicAuth::operator=(BasicAuth&&) noexcept = default;
BasicAuth::~BasicAuth() = default;

}  // namespace tessary::exporter
