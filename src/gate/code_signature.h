#pragma once
// Verification of an appended code signature with OpenSSL 3: the CMS must verify against a
// store that holds only the anchor; its one signer's leaf certificate must carry the
// code-signing extended key usage, not be a CA, be within its validity and name exactly one
// subject OU (the team); the manifest inside must describe exactly the code bytes read.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gate/manifest.h"
#include "gate/refusal.h"
#include "platform/byte_source.h"

namespace tessary::gate {

// The one certificate that signatures must chain to. Thread-safe to share.
class TrustAnchor {
 public:
  // Nothing when the text is not exactly one PEM certificate.
  static std::optional<TrustAnchor> fromPem(std::string_view pem);
  struct State;
  const State& state() const { return *state_; }

 private:
  explicit TrustAnchor(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

struct VerifiedSignature {
  std::string identifier;
  std::string team;  // the leaf's single subject OU
  std::uint64_t codeSize = 0;
  Sha256 digest{};
};

// The signature as verified, or why the file was refused.
using SignatureVerdict = Result<VerifiedSignature, Refusal>;

// False for verdicts that say nothing about the file itself (a read error), which a later
// read may answer otherwise.
bool isCacheable(const SignatureVerdict& verdict);

// Executables larger than this are refused before hashing.
inline constexpr std::uint64_t maximumExecutableSize = std::uint64_t{1} << 30;

SignatureVerdict verifyCodeSignature(platform::ByteSource& source, const TrustAnchor& anchor);

// The SHA-256 of bytes 0..length) of `source`; nothing on a read error.
std::optional<Sha256> sha256Prefix(platform::ByteSource& source, std::uint64_t length);

// What `tessary-sign show` prints: the trailer and the CMS as found, without any judgement.
struct SignatureDescription {
  std::uint64_t codeSize = 0;
  std::size_t cmsSize = 0;
  std::string manifest;
  std::size_t signerCount = 0;
  std::vector<std::string> certificateSubjects;  // one line each, RFC 2253
};
Result<SignatureDescription, Refusal> describeSignature(platform::ByteSource& source);

}  // namespace tessary::gate
