#pragma once
// Creating the listening socket at its published path, safely.
#include <string>

namespace tessary::platform::linux_os {

struct ListeningSocket {
  int fd = -1;        // listening, close-on-exec, non-blocking; -1 on failure
  std::string error;  // why, when fd is -1
};

// Binds and listens at `path`, which must lie in a directory owned by this process's
// effective user and writable by nobody else. A stale socket left by an earlier run is
// replaced atomically; a socket on which a service still answers, or anything that is not
// a socket, is refused. The socket appears at `path` already with mode 0666: it is bound in
// a private 0700 directory, given its mode there, then renamed into place.
ListeningSocket createListeningSocket(const std::string& path);

}  // namespace tessary::platform::linux_os
