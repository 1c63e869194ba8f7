#pragma once
// Why the connection gate turned a peer away. Every check has its own reason so that tests
// (and the test build's counters) can tell them apart; the daemon itself never logs them.
#include <cstddef>
#include <string_view>

namespace tessary::gate {

enum class Refusal {
  // The signature trailer and its manifest.
  noTrailer,
  truncatedTrailer,
  trailingBytes,
  lengthOutsideFile,
  cmsTooLarge,
  unreadable,
  tooLarge,
  // The CMS and its certificates.
  cmsMalformed,
  signerCount,
  digestAlgorithm,
  signatureInvalid,
  chainUntrusted,
  certificateExpired,
  certificateNotYetValid,
  leafNotCodeSigning,
  leafIsCA,
  leafTeamNotSingle,
  manifestMalformed,
  manifestSizeMismatch,
  codeDigestMismatch,
  // The requirement.
  requirementMalformed,
  identifierMismatch,
  teamMismatch,
  // The peer process.
  noPeerCredentials,
  noPeerPidfd,
  peerExited,
  foreignUserNamespace,
  traced,
  executableUnopenable,
  executableNotRegular,
  executableNotRootOwned,
  executableWritable,
  filesystemNotAllowed,
  connectedOutsideClientGroup,
  clientGroupMissing,
  notSecureExecution,
  noChallenge,
  // The handshake and later messages.
  foreignSender,
  executableChanged,
};

inline constexpr std::size_t refusalCount = static_cast<std::size_t>(Refusal::executableChanged) + 1;

std::string_view refusalName(Refusal refusal);

}  // namespace tessary::gate
