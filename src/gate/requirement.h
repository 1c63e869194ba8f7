#pragma once
// The code-signing requirement language, as far as the gate speaks it: clauses joined by
// "and", each one of
//   identifier "<id>"
//   anchor apple generic                      (chains to the anchor this build trusts)
//   certificate leaf[subject.OU] = "<team>"
// Anything else, including "or", "not", parentheses and escapes, is a parse error, and a
// requirement that does not parse is never satisfied.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gate/code_signature.h"
#include "gate/refusal.h"

namespace tessary::gate {

struct RequirementClause {
  enum class Kind { identifier, anchoredGeneric, leafSubjectOU };
  Kind kind;
  std::string value;  // empty for anchoredGeneric
  bool operator==(const RequirementClause&) const = default;
};

struct Requirement {
  std::vector<RequirementClause> clauses;  // never empty
};

std::optional<Requirement> parseRequirement(std::string_view text);

// Passes when `signature` (already verified against the anchor) satisfies every clause;
// otherwise refuses with the first failing clause's reason.
Result<void, Refusal> evaluateRequirement(const Requirement& requirement, const VerifiedSignature& signature);

// Parse and evaluate in one: a text that does not parse refuses.
Result<void, Refusal> checkRequirement(std::string_view text, const VerifiedSignature& signature);

}  // namespace tessary::gate
