#include "cli_errors.h"

#include <cstdio>

#include "client/service_socket.h"
#include "protocol/helper_service.h"

namespace tessary::cli {

HintAudience hintAudience() {
#ifdef TESSARY_CLIENT_SOCKET_OVERRIDE
  return client::inSecureExecution() ? HintAudience::installed : HintAudience::development;
#else
  return HintAudience::installed;
#endif
}

std::string hintFor(client::ClientError error, HintAudience audience) {
  const std::string unit = std::string(protocol::HelperService::label) + ".service";
  const std::string stateAndLog = "Its state and log:\n  systemctl status " + unit + "\n  sudo journalctl -u " + unit;
  if (audience == HintAudience::development) {
    switch (error) {
      case client::ClientError::noService:
        return "Is the service running? Start it with ./run from the repository, or once installed with\n"
               "  systemctl start " +
               unit +
               "\n"
               "A test build takes another socket from TESSARY_SOCKET.";
      case client::ClientError::refused:
        return "The service admits only its signed client: run the tessary built and signed with it, as\n"
               "installed (root-owned, setgid to tessary-client, on a local filesystem), not under a debugger.";
      case client::ClientError::timedOut:
        return "The service accepted the connection but did not answer in time: it may be stopped\n"
               "(SIGSTOP) or overloaded. Its log: journalctl -u " +
               unit;
      case client::ClientError::connectionLost:
        return "The service may have stopped or restarted. Its log: journalctl -u " + unit;
      case client::ClientError::protocol: return "This client and the service may be of different versions.";
      case client::ClientError::declined:
        return "Only root and members of the administrators' group (sudo by default) may uninstall it.\n"
               "Its log: journalctl -u " +
               unit;
      case client::ClientError::noData: return "";
    }
    return "";
  }
  switch (error) {
    case client::ClientError::noService:
      return "Is the service running? See with\n  systemctl status " + unit +
             "\nand start it with\n  sudo systemctl start " + unit +
             "\nIf it uninstalled itself, reinstall the package: sudo apt install --reinstall tessary-helper";
    case client::ClientError::refused:
      return "The service admits only its signed client as the package installs it: /usr/bin/tessary,\n"
             "root-owned and setgid to tessary-client, not a copy and not under a debugger. If that is the\n"
             "one you ran, reinstall the package: sudo apt install --reinstall tessary-helper";
    case client::ClientError::timedOut:
      return "The service accepted the connection but did not answer in time: it may be stopped or\noverloaded. " +
             stateAndLog;
    case client::ClientError::connectionLost: return "The service may have stopped or restarted. " + stateAndLog;
    case client::ClientError::protocol:
      return "This client and the service may be of different versions: after an upgrade, restart it with\n"
             "  sudo systemctl restart " +
             unit;
    case client::ClientError::declined:
      return "Only root and members of the administrators' group (sudo by default) may uninstall it:\n"
             "  sudo tessary uninstall";
    case client::ClientError::noData: return "";
  }
  return "";
}

void reportFailure(const client::Error& failure, const std::string& prefix) {
  std::fprintf(stderr, "%s: %s\n", prefix.c_str(), failure.message.c_str());
  const std::string hint = hintFor(failure.kind);
  if (!hint.empty()) std::fprintf(stderr, "%s\n", hint.c_str());
}

}  // namespace tessary::cli
