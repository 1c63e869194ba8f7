#pragma once
// Where a client connects, and what it refuses to run with. The client is setgid to the
// client group, so the daemon trusts the connections it makes; it must not be a deputy that
// writes whatever its caller arranges to a connection of the caller's.
//
// This is the one rule of every tool that connects (the CLI, the exporter): in
// secure-execution mode (run setgid, as installed) only the installed socket, and a socket
// the command line names is refused; otherwise the named socket, then TESSARY_SOCKET where
// the tool takes it, then the installed socket.
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessary::client {

// Whether this process runs in secure-execution mode: its exec changed its credentials (the
// client is installed setgid to the client group). Its environment and arguments are then
// its caller's, who must not choose what it connects to.
bool inSecureExecution();

// When a tool takes TESSARY_SOCKET (never in secure-execution mode).
enum class SocketEnvironment {
  testBuild,   // only in a build that allows it (TESSARY_CLIENT_SOCKET_OVERRIDE): the CLI
  everyBuild,  // in every build: a tool whose command line can name a socket anyway
};

// What a process was asked to connect to, and how it runs.
struct SocketRequest {
  std::string_view named = {};        // a socket its command line names; empty when none
  std::string_view environment = {};  // TESSARY_SOCKET; empty when unset
  bool environmentTaken = false;      // whether this tool in this build takes TESSARY_SOCKET
  bool secureExecution = false;       // run setgid, as installed
};

// A socket the command line named in secure-execution mode: refused, since only the
// installed socket (`installed`) is reached there.
struct NamedSocketRefused {
  std::string installed;
  bool operator==(const NamedSocketRefused&) const = default;
};

// The rule itself, on its inputs: the socket to connect to given the installed one.
tessary::Result<std::string, NamedSocketRefused> chooseServiceSocket(const SocketRequest& request,
                                                                     std::string_view installed);

// The rule for this process: its environment, its secure-execution mode and this build.
// `named` is a socket its command line names (empty when none).
tessary::Result<std::string, NamedSocketRefused> serviceSocketPath(
    std::string_view named = {}, SocketEnvironment environment = SocketEnvironment::testBuild);

// Whether one of the descriptors 0-2 is a socket connected to the same service as
// `connection` (the same peer process): a caller who connected it and handed it over would
// get whatever the client writes to that descriptor through our admitted connection's gate.
bool standardStreamReachesService(int connection);

}  // namespace tessary::client
