#pragma once
// The one result type of every fallible call in the logic and the platform interfaces: a
// value, or the error that stood in its way. (std::expected is not usable with this
// toolchain's clang.) Errors are values; nothing throws across a reply.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tessary {

// Why an operation failed, in words fit for the log.
struct Failure {
  std::string description;
  bool operator==(const Failure&) const = default;
};

template <class T, class E = Failure>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

// A call that gives nothing back but may fail.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace tessary
