// The signed manifest's reader. Its form is exact, so whatever it accepts must be the very
// text that writing the parsed manifest gives.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gate/manifest.h"

using namespace tessary::platform::codesign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = parseManifest(text);
  if (!manifest) return 0;
  if (!isValidIdentifier(manifest->identifier)) std::abort();
  if (formatManifest(*manifest) != text) std::abort();
  return 0;
}
