#pragma once
// The descriptor limit checked before serving. With no descriptor left, libmicrohttpd's
// listener cannot accept its first connection, and it then polls the listening socket, always
// ready, for ever: the exporter spun at full CPU and answered no one. So the exporter finds
// out at start whether its limit leaves room for everything serving takes, and stops with
// the reason when it does not.
#include <cstddef>

#include "base/result.h"

namespace tessary::exporter {

// Makes sure `more` descriptors can be opened beyond those open now: raises the soft limit
// to the hard one where that is needed, and fails saying how many are needed and how to
// raise the limit when even that is not enough. `what` says what the descriptors are for.
Result<void> reserveDescriptors(std::size_t more, const char* what);

}  // namespace tessary::exporter
