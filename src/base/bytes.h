#pragma once
// The byte block that crosses every reply boundary. Absent is the only failure a client sees.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tessary {

using Bytes = std::vector<std::uint8_t>;
using Reply = std::optional<Bytes>;

// A reply that any number of callers hold at once without a copy: one process walk answers
// every waiting request of a user with the same bytes, and a pipelining client may have
// hundreds of them queued, so a copy each would hold hundreds of whole process lists. It
// converts to and from Reply implicitly so that a callback written for Reply still takes it
// (and pays for the copy it asks for).
class SharedReply {
 public:
  SharedReply() = default;
  SharedReply(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): nothing, as Reply
  SharedReply(Reply reply)        // NOLINT(google-explicit-constructor)
      : bytes_(reply ? std::make_shared<const Bytes>(std::move(*reply)) : nullptr) {}
  SharedReply(Bytes bytes)  // NOLINT(google-explicit-constructor)
      : bytes_(std::make_shared<const Bytes>(std::move(bytes))) {}
  explicit SharedReply(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}
  operator Reply() const { return bytes_ ? Reply(*bytes_) : Reply(); }  // NOLINT(google-explicit-constructor)

  bool has_value() const { return bytes_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const Bytes& operator*() const { return *bytes_; }
  const Bytes* operator->() const { return bytes_.get(); }
  const std::shared_ptr<const Bytes>& shared() const { return bytes_; }

 private:
  std::shared_ptr<const Bytes> bytes_;
};

}  // namespace tessary
