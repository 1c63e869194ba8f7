// The signed manifest's reader. Its form is exact, so whatever it accepts must be the very
// text that writing the parsed manifest gives.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gate/manifest.h"

using namespace tessary::gate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = tessary::gate::parseManifest(text);
  if (!manifest) return 0;
  if (!tessary::gate::isValidIdentifier(manifest->identifier)) std::abort();
  if (tessary::gate::formatManifest(*manifest) != text) std::abort();
  return 0;
}
