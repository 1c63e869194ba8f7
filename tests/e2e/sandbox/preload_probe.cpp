// A library a user preloads into the signed client: it leaves a mark when the loader runs it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void leaveMark() {
  const char* marker = std::getenv("TESSARY_PRELOAD_MARKER");
  if (marker == nullptr) return;
  const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

}  // namespace
