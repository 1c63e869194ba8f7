// The requirement parser on any text: it either parses into clauses that evaluate without
// failing, or refuses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/codesign/requirement.h"

using namespace tessary::platform::codesign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto requirement = parseRequirement(text);
  VerifiedSignature signature;
  signature.identifier = "com.tessary.app";
  signature.team = "K3XV8R1TQ9";
  if (requirement) {
    if (requirement->clauses.empty()) std::abort();
    evaluateRequirement(*requirement, signature);
  } else if (checkRequirement(text, signature) != Refusal::requirementMalformed) {
    std::abort();
  }
  return 0;
}
