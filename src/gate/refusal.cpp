#include "gate/refusal.h"

namespace tessary::gate {

std::string_view refusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::noTrailer: return "no trailer";
    case Refusal::truncatedTrailer: return "truncated trailer";
    case Refusal::trailingBytes: return "bytes after the trailer";
    case Refusal::lengthOutsideFile: return "signature length outside the file";
    case Refusal::cmsTooLarge: return "signature over 64 KiB";
    case Refusal::unreadable: return "executable unreadable";
    case Refusal::tooLarge: return "executable too large";
    case Refusal::cmsMalformed: return "malformed signature";
    case Refusal::signerCount: return "not exactly one signer";
    case Refusal::digestAlgorithm: return "digest algorithm not SHA-256";
    case Refusal::signatureInvalid: return "signature invalid";
    case Refusal::chainUntrusted: return "certificate chain does not end at the anchor";
    case Refusal::certificateExpired: return "certificate expired";
    case Refusal::certificateNotYetValid: return "certificate not yet valid";
    case Refusal::leafNotCodeSigning: return "leaf lacks code-signing usage";
    case Refusal::leafIsCA: return "leaf is a CA";
    case Refusal::leafTeamNotSingle: return "leaf has not exactly one subject OU";
    case Refusal::manifestMalformed: return "malformed manifest";
    case Refusal::manifestSizeMismatch: return "manifest size does not match";
    case Refusal::codeDigestMismatch: return "code digest does not match";
    case Refusal::requirementMalformed: return "requirement malformed";
    case Refusal::identifierMismatch: return "identifier does not match";
    case Refusal::teamMismatch: return "team does not match";
    case Refusal::noPeerCredentials: return "no peer credentials";
    case Refusal::noPeerPidfd: return "no peer pidfd";
    case Refusal::peerExited: return "peer exited";
    case Refusal::foreignUserNamespace: return "peer in another user namespace";
    case Refusal::traced: return "peer traced";
    case Refusal::executableUnopenable: return "executable cannot be opened";
    case Refusal::executableNotRegular: return "executable not a regular file";
    case Refusal::executableNotRootOwned: return "executable not owned by root";
    case Refusal::executableWritable: return "executable group- or other-writable";
    case Refusal::filesystemNotAllowed: return "executable on a filesystem not allowed";
    case Refusal::connectedOutsideClientGroup: return "socket connected outside the client group";
    case Refusal::clientGroupMissing: return "client group missing";
    case Refusal::notSecureExecution: return "peer not in secure-execution mode";
    case Refusal::noChallenge: return "no randomness for the challenge";
    case Refusal::foreignSender: return "message from another process";
    case Refusal::executableChanged: return "executable changed";
  }
  return "unknown";
}

}  // namespace tessary::gate
