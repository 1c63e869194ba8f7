#pragma once
// Where the client connects, and what it refuses to run with. The client is setgid to the
// client group, so the daemon trusts the connections it makes; it must not be a deputy that
// writes whatever its caller arranges to a connection of the caller's.
#include <string>

namespace tessary::client {

// Whether this process runs in secure-execution mode: its exec changed its credentials (the
// client is installed setgid to the client group). Its environment and arguments are then
// its caller's, who must not choose what it connects to.
bool inSecureExecution();

// The installed service's socket. Only a build that allows it (the test build, setting
// TESSARY_CLIENT_SOCKET_OVERRIDE) takes another from TESSARY_SOCKET, and even then not in
// secure-execution mode (run setgid, as installed): there the environment is the caller's.
std::string serviceSocketPath();

// Whether one of the descriptors 0-2 is a socket connected to the same service as
// `connection` (the same peer process): a caller who connected it and handed it over would
// get whatever the client writes to that descriptor through our admitted connection's gate.
bool standardStreamReachesService(int connection);

}  // namespace tessary::client
