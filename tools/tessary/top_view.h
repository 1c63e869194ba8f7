#pragma once
#include "client/helper_client.h"

namespace tessary::cli {

// The live view: version, hardware, energy and counters, redrawn every second with ANSI
// codes on the alternate screen until q (or Ctrl-C). False when the service went away.
bool runTop(client::HelperClient& helper);

}  // namespace tessary::cli
