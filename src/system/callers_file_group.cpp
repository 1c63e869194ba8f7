#include "system/callers_file_group.h"

#include <sys/fsuid.h>
#include <unistd.h>

namespace tessary::system {
namespace {

// setfsgid reports no error: it returns the group held before the call, and an invalid
// group (-1) changes nothing, so asking with one tells the group now.
gid_t fileGroupNow() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

}  // namespace

CallersFileGroup::CallersFileGroup() : previous_(fileGroupNow()) {
  const gid_t real = ::getgid();
  if (previous_ != real) (void)::setfsgid(real);
  taken_ = fileGroupNow() == real;
}

CallersFileGroup::~CallersFileGroup() {
  if (fileGroupNow() != previous_) (void)::setfsgid(previous_);
}

}  // namespace tessary::system
