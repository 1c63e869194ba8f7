#pragma once
// The bytes of an open file for signature verification, read with pread from a descriptor,
// so that what is verified is the file the descriptor names and not whatever a path names now.
#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/byte_source.h"
#include "system/unique_fd.h"

namespace tessary::platform::linux_os {

class DescriptorByteSource final : public platform::ByteSource {
 public:
  // Borrows `fd`; `size` is the size fstat gave when the file was checked.
  DescriptorByteSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool readAt(std::uint64_t offset, std::span<std::uint8_t> into) override;

 private:
  int fd_;
  std::uint64_t size_;
};

// A whole file opened read-only by path (for the signing tool).
class OpenedFile {
 public:
  // Fails, naming the path, when it cannot be opened or is not a regular file.
  static Result<OpenedFile> open(const std::string& path);
  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }
  unsigned mode() const { return mode_; }
  platform::linux_os::DescriptorByteSource source() const { return DescriptorByteSource(fd_.get(), size_); }

 private:
  OpenedFile(system::UniqueFd fd, std::uint64_t size, unsigned mode) : fd_(std::move(fd)), size_(size), mode_(mode) {}
  system::UniqueFd fd_;
  std::uint64_t size_;
  unsigned mode_;
};

}  // namespace tessary::platform::linux_os
