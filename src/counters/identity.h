#pragma once
// What the counters keep about a process instance from one sample to the next, and the rules
// that make a name from what the system hands over.
#include <boost/container/string.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::counters {

// One process instance: ids are reused, but never together with the same start time.
struct ProcessKey {
  std::int32_t id = 0;
  std::uint64_t start = 0;
  friend bool operator==(const ProcessKey&, const ProcessKey&) = default;
};
struct ProcessKeyHash {
  std::size_t operator()(const ProcessKey& key) const;  // combines id, then start
};

// The name a process is shown by, and the executable's file name where the name may have
// been cut short. The owner is not among it: a process may change user at any time, so who
// may see it is decided from the owner read in each sample.
//
// Kept in 24 bytes, since the cache holds one for every process: a name and executable name
// of 22 bytes together (nearly every one) take no block of their own. Neither holds a NUL
// (both are decoded up to the first one), so the two are kept as one text with a NUL between.
class Identity {
 public:
  Identity() = default;
  // Each cut at its first NUL.
  Identity(std::string_view name, std::optional<std::string_view> executableName = std::nullopt);

  std::string_view name() const;
  std::optional<std::string_view> executableName() const;
  friend bool operator==(const Identity& a, const Identity& b) { return a.text_ == b.text_; }

 private:
  boost::container::string text_;
};
static_assert(sizeof(Identity) == 24, "an identity is kept for every process");

// A name this long may fill the 32-byte name field and so may have been cut short.
inline constexpr std::size_t possiblyCutNameBytes = 31;

// The bytes of a fixed-width field up to its first NUL, or all of them when it has none.
std::string_view untilNul(std::string_view field);

// The registered name, decoded; the command name where the registered name is empty.
std::string nameFromFields(std::string_view registeredNameField, std::string_view commField);

// The last component of the executable's `path` (raw bytes) where it begins with `name` and
// is longer, i.e. where `name` may be that file name cut short; otherwise nothing.
std::optional<std::string> executableNameExtending(std::string_view path, std::string_view name);

}  // namespace tessary::counters
