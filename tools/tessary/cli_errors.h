#pragma once
// How the CLI reports a failed call: the library's sentence, then what a person can do.
#include <string>

#include "client/client_error.h"

namespace tessary::cli {

// The next step for a person, or nothing to add ("" for noData).
std::string hintFor(client::ClientError error);
// "tessary: <message>" and the hint's lines on stderr.
void reportFailure(const client::Error& failure, const std::string& prefix = "tessary");

}  // namespace tessary::cli
