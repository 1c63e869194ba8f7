#pragma once
// Making signatures: used by the signing tool and by tests that build signed fixtures.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace tessary::gate {

struct SigningIdentity {
  std::string keyPem;
  std::string certificatePem;
};

// A CMS SignedData (DER, attached, SHA-256) over `content`, one SignerInfo per identity; the
// certificates of `chainPem` (intermediates, optionally the anchor) travel with it.
Result<Bytes> signContent(std::string_view content, std::span<const SigningIdentity> signers,
                          std::string_view chainPem);

// `code` followed by its signature trailer for `identifier`.
Result<Bytes> signCode(std::span<const std::uint8_t> code, std::string_view identifier, const SigningIdentity& signer,
                       std::string_view chainPem);

}  // namespace tessary::gate
