#pragma once
// Random access to the bytes of one file that is already open. The Linux gate reads the
// peer's executable through a descriptor; tests use memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tessary::platform {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `into` from `offset`; false on a read error or a short read.
  virtual bool readAt(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
};

class MemoryByteSource final : public ByteSource {
 public:
  explicit MemoryByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool readAt(std::uint64_t offset, std::span<std::uint8_t> into) override {
    if (offset > bytes_.size() || into.size() > bytes_.size() - offset) return false;
    if (into.empty()) return true;  // an empty source may have no storage at all
    std::memcpy(into.data(), bytes_.data() + offset, into.size());
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace tessary::platform
