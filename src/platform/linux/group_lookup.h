#pragma once
// The gid of a group name, for the composition root's settings (the client group, the
// administrators' group), looked up once at start.
#include <cstdint>
#include <string>

#include "base/result.h"

namespace tessary::platform::linux_os {

Result<std::uint32_t> groupIDOf(const std::string& name);

}  // namespace tessary::platform::linux_os
