#include "client/service_socket.h"

#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

#include "client/helper_client.h"

namespace tessary::client {
namespace {

// The pid of the process at the other end of a connected Unix socket, or 0.
pid_t peerProcess(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) return 0;
  return credentials.pid;
}

}  // namespace

bool inSecureExecution() { return getauxval(AT_SECURE) != 0; }

tessary::Result<std::string, NamedSocketRefused> chooseServiceSocket(const SocketRequest& request,
                                                                     std::string_view installed) {
  if (request.secureExecution) {
    // The caller chose the environment and the arguments: only the installed service.
    if (!request.named.empty() && request.named != installed) return NamedSocketRefused{std::string(installed)};
    return std::string(installed);
  }
  if (!request.named.empty()) return std::string(request.named);
  if (request.environmentTaken && !request.environment.empty()) return std::string(request.environment);
  return std::string(installed);
}

tessary::Result<std::string, NamedSocketRefused> serviceSocketPath(std::string_view named,
                                                                   SocketEnvironment environment) {
#ifdef TESSARY_CLIENT_SOCKET_OVERRIDE
  constexpr bool testBuild = true;
#else
  constexpr bool testBuild = false;
#endif
  const char* variable = std::getenv("TESSARY_SOCKET");
  const SocketRequest request{
      .named = named,
      .environment = variable != nullptr ? std::string_view(variable) : std::string_view(),
      .environmentTaken = environment == SocketEnvironment::everyBuild || testBuild,
      .secureExecution = inSecureExecution(),
  };
  return chooseServiceSocket(request, defaultSocketPath());
}

bool standardStreamReachesService(int connection) {
  const pid_t service = peerProcess(connection);
  if (service <= 0) return false;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat status {};
    // The scratch-then-rename bind means peer names show the scratch path, so the peer
    // process is what tells an inherited connection to the service.
    if (fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) && peerProcess(fd) == service) return true;
  }
  return false;
}

}  // namespace tessary::client
