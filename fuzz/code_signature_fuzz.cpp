// A whole executable with whatever trailer, CMS and manifest it carries, verified against
// the build's anchor; and the manifest reader on the same bytes.
#include <cstdint>
#include <string_view>

#include "gate/code_signature.h"
#include "gate/gate_settings.h"
#include "gate/manifest.h"

using namespace tessary::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto anchor = tessary::gate::TrustAnchor::fromPem(tessary::gate::buildTrustAnchorPem());
  tessary::platform::MemoryByteSource source({data, size});
  (void)tessary::gate::verifyCodeSignature(source, *anchor);
  (void)tessary::gate::describeSignature(source);
  tessary::gate::parseManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
