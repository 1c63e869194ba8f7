#pragma once
// How the CLI reports a failed call: the library's sentence, then what a person can do.
#include <string>

#include "client/client_error.h"

namespace tessary::cli {

// Who the hints are for. An installed client (run setgid, as the package installs it, or
// built without the test build's TESSARY_SOCKET) speaks of the unit and of sudo; a test
// build's client run from the build tree speaks of the repository's ./run and TESSARY_SOCKET.
enum class HintAudience { installed, development };
HintAudience hintAudience();

// The next step for a person, or nothing to add ("" for noData).
std::string hintFor(client::ClientError error, HintAudience audience = hintAudience());
// "tessary: <message>" and the hint's lines on stderr.
void reportFailure(const client::Error& failure, const std::string& prefix = "tessary");

}  // namespace tessary::cli
