// The appended signature: the trailer reader, the description that the signing tool prints,
// and verification against an anchor made fresh for this process. A trailer it accepts
// splits the file exactly into code and trailer; no input can verify, since no input was
// signed under a key that did not exist before the run.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "gate/code_signature.h"
#include "gate/signature_trailer.h"
#include "test_pki.h"

using namespace tessary::gate;

namespace {

const tessary::gate::TrustAnchor& freshAnchor() {
  static const TrustAnchor anchor = [] {
    auto made = TrustAnchor::fromPem(tessary::testing::makeRoot("Fuzz Anchor").certificatePem);
    if (!made) std::abort();
    return *made;
  }();
  return anchor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  tessary::platform::MemoryByteSource source(input);
  const auto trailer = tessary::gate::readSignatureTrailer(source);
  if (trailer) {
    const SignatureLayout* layout = &trailer.value();
    if (layout->cms.empty() || layout->cms.size() > tessary::gate::maximumCmsSize) std::abort();
    if (layout->codeSize > size) std::abort();
    const tessary::Bytes rebuilt = tessary::gate::makeSignatureTrailer(layout->cms);
    if (layout->codeSize + rebuilt.size() != size) std::abort();
    if (!std::equal(rebuilt.begin(), rebuilt.end(), input.begin() + static_cast<std::ptrdiff_t>(layout->codeSize))) {
      std::abort();
    }
  }

  const auto description = tessary::gate::describeSignature(source);
  if (description) {
    const SignatureDescription& described = description.value();
    if (!trailer || described.codeSize != trailer.value().codeSize || described.cmsSize != trailer.value().cms.size()) {
      std::abort();
    }
  }
  const tessary::gate::SignatureVerdict verdict = verifyCodeSignature(source, freshAnchor());
  if (verdict) std::abort();
  if (!trailer && verdict.error() != trailer.error()) std::abort();
  return 0;
}
