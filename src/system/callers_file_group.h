#pragma once
// Files made or read on a user's behalf by a program run set-group-ID: while one of these
// lives, the calling thread makes and opens files with the user's own (real) group, not the
// program's. Linux keeps a file-system group per thread (setfsgid), so the other threads keep
// the effective group, which is what the service's admission looks at on their connections
// (a thread started meanwhile inherits the user's group: start none).
#include <sys/types.h>

namespace tessary::system {

class CallersFileGroup {
 public:
  CallersFileGroup();
  ~CallersFileGroup();
  CallersFileGroup(const CallersFileGroup&) = delete;
  CallersFileGroup& operator=(const CallersFileGroup&) = delete;

  // False when the thread could not take the real group: touch no file then.
  bool taken() const { return taken_; }

 private:
  gid_t previous_;
  bool taken_;
};

}  // namespace tessary::system
