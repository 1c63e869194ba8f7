#pragma once
#include <memory>

#include "client/helper_client.h"
#include "top_options.h"
#include "top_sampler.h"

namespace tessary::cli {

// The live view: meters of the machine over a table of counters, energy and temperature,
// refreshed every interval, on the terminal (ncurses) or, with -b or when stdout is no
// terminal, as plain text frames. `connected` is the connection made for it; `connect` makes
// another when that one fails (a restarted daemon), for as long as the view runs.
// Returns the exit status.
int runTop(std::unique_ptr<client::HelperClient> connected, Connect connect, const TopOptions& options);

}  // namespace tessary::cli
