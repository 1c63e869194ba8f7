#pragma once
#include "client/helper_client.h"
#include "top_options.h"

namespace tessary::cli {

// The live view: counters, energy and temperature in one table, refreshed every interval,
// on the terminal (ncurses) or, with -b or when stdout is no terminal, as plain text frames.
// Returns the exit status; says on stderr why it stopped when the service failed it.
int runTop(client::HelperClient& helper, const TopOptions& options);

}  // namespace tessary::cli
