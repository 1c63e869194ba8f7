#pragma once
// Creating the listening socket at its published path, safely.
#include <cstdint>
#include <string>

#include "base/result.h"
#include "system/unique_fd.h"

namespace tessary::platform::linux_os {

// The file a listening socket was published as: its path, and the device and inode of the
// socket file bound there (a rename keeps them), which tell it from a later one at the path.
struct PublishedSocket {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct ListeningSocket {
  system::UniqueFd fd;  // listening, close-on-exec, non-blocking
  PublishedSocket published;
};

// Binds and listens at `path`, which must lie in a directory owned by this process's
// effective user and writable by nobody else. A stale socket left by an earlier run is
// replaced atomically; a socket on which a service still answers, or anything that is not
// a socket, is refused. The socket appears at `path` already with mode 0666: it is bound in
// a private 0700 directory, given its mode there, then renamed into place. A failure names
// the path and what stood in the way.
Result<ListeningSocket> createListeningSocket(const std::string& path);

// Removes the socket file at `published.path` if it is still the one that was published
// there (same device and inode). Anything else at the path, such as the socket of a later
// instance, stays. Call it while the listening socket is still open: until then a later
// instance finds the path answering and does not replace it, so the file cannot change
// between the check and the removal. True when the file was removed.
bool unpublish(const PublishedSocket& published);

}  // namespace tessary::platform::linux_os
