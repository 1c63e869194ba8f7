#include "system/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessary::system {
namespace {

// A first read this large holds every small procfs text in one system call.
constexpr std::size_t firstReadBytes = 4096;

}  // namespace

ReadError readErrorOf(int errnoValue) {
  return errnoValue == ENOENT || errnoValue == ESRCH ? ReadError::gone : ReadError::unreadable;
}

Result<UniqueFd, ReadError> openFileAt(int directory, const char* name) {
  UniqueFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return readErrorOf(errno);
  return fd;
}

Result<void, ReadError> readInto(int fd, std::string& text, std::size_t maxBytes) {
  std::size_t room = std::min(std::max(text.capacity(), firstReadBytes), maxBytes);
  for (;;) {
    text.resize(room);
    const ssize_t got = ::pread(fd, text.data(), room, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      text.clear();
      return readErrorOf(error);
    }
    const auto length = static_cast<std::size_t>(got);
    // A short read is the end of the file; a full one may have more behind it, so the text is
    // read again whole into twice the room (never in pieces, which could mix two moments).
    if (length < room || room == maxBytes) {
      text.resize(length);
      return {};
    }
    room = std::min(room * 2, maxBytes);
  }
}

Result<std::string, ReadError> readFileAt(int directory, const char* name, std::size_t maxBytes) {
  Result<UniqueFd, ReadError> fd = openFileAt(directory, name);
  if (!fd) return fd.error();
  std::string text;
  if (Result<void, ReadError> read = readInto(fd.value().get(), text, maxBytes); !read) return read.error();
  return text;
}

Result<std::string, ReadError> readFile(const std::string& path, std::size_t maxBytes) {
  return readFileAt(AT_FDCWD, path.c_str(), maxBytes);
}

}  // namespace tessary::system
