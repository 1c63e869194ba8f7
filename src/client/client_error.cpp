/*
 * Turns failures into sentences for people. describe gives fixed words for a kind, while the other
 * functions build an Error that pairs a kind with a more detailed message, from an errno value, a
 * time span or a fixed text. Callers can still branch on the kind, whatever the message says.
 */
#include "client/client_error.h"

#include <cerrno>
#include <cstring>

namespace tessary::client {

std::string_view describe(ClientError error) {
  switch (error) {
    case ClientError::noService: return "no service";
    case ClientError::refused: return "not admitted by the service";
    case ClientError::timedOut: return "timed out";
    case ClientError::noData: return "no data";
    case ClientError::connectionLost: return "the service closed the connection";
    case ClientError::protocol: return "the service sent a reply this client cannot read";
    case ClientError::declined: return "the service declined the request";
  }
  // Reached only by a value outside the listed kinds, as a cast could produce.
  return "unknown error";
}

Error noServiceAt(std::string_view path, int errorNumber) {
  std::string reason;
  switch (errorNumber) {
    case ENOENT:
    case ENOTDIR: reason = "no socket there"; break;
    case ECONNREFUSED: reason = "a socket is there but nothing listens on it"; break;
    case EACCES:
    case EPERM: reason = "permission denied"; break;
    case ENAMETOOLONG: reason = "the path is too long for a socket"; break;
    default: reason = std::strerror(errorNumber);
  }
  return {ClientError::noService, "no service at " + std::string(path) + " (" + reason + ")"};
}

Error timedOutAfter(std::chrono::milliseconds timeout) {
  const long long ms = timeout.count();
  // Whole seconds are shown as seconds: 5000 gives "5 s", 1500 gives "1500 ms", and 0 gives "0 s".
  const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return {ClientError::timedOut, "timed out: the service did not answer within " + span};
}

Error uninstallDeclined() {
  return {ClientError::declined,
          "the service declined to uninstall itself: only root and members of its administrators' group may, "
          "and a removal that failed is in its log"};
}

}  // namespace tessary::client
