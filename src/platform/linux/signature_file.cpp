#include "platform/linux/signature_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessary::platform::linux_os {

bool DescriptorByteSource::readAt(std::uint64_t offset, std::span<std::uint8_t> into) {
  if (offset > size_ || into.size() > size_ - offset) return false;
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

Result<OpenedFile> OpenedFile::open(const std::string& path) {
  system::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Failure{path + ": " + std::strerror(errno)};
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return Failure{path + ": not a regular file"};
  return OpenedFile(std::move(fd), static_cast<std::uint64_t>(status.st_size), status.st_mode & 07777);
}

}  // namespace tessary::platform::linux_os
