// The requirement text parser: what it accepts, written back in the language's plain form,
// parses to the same clauses; and a signature that has exactly the identifier and team the
// clauses name satisfies them, while any other identifier or team is refused.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gate/requirement.h"

using namespace tessary::gate;
using Kind = tessary::gate::RequirementClause::Kind;

namespace {

std::string written(const tessary::gate::Requirement& requirement) {
  std::string text;
  for (const tessary::gate::RequirementClause& clause : requirement.clauses) {
    if (!text.empty()) text += " and ";
    switch (clause.kind) {
      case Kind::identifier: text += "identifier \"" + clause.value + "\""; break;
      case Kind::anchoredGeneric: text += "anchor apple generic"; break;
      case Kind::leafSubjectOU: text += "certificate leaf[subject.OU] = \"" + clause.value + "\""; break;
    }
  }
  return text;
}

using Outcome = tessary::Result<void, tessary::gate::Refusal>;

bool refusedFor(const Outcome& outcome, tessary::gate::Refusal reason) { return !outcome && outcome.error() == reason; }

bool same(const Outcome& a, const Outcome& b) { return a ? b.ok() : refusedFor(b, a.error()); }

// The one value every clause of `kind` names; nothing when they disagree or there is none.
std::optional<std::string> namedValue(const tessary::gate::Requirement& requirement, Kind kind, bool& conflicting) {
  std::optional<std::string> value;
  for (const tessary::gate::RequirementClause& clause : requirement.clauses) {
    if (clause.kind != kind) continue;
    if (clause.value.empty()) std::abort();
    if (value && *value != clause.value) conflicting = true;
    value = clause.value;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto requirement = tessary::gate::parseRequirement(text);
  if (!requirement) {
    if (!refusedFor(tessary::gate::checkRequirement(text, tessary::gate::VerifiedSignature{}),
                    tessary::gate::Refusal::requirementMalformed))
      std::abort();
    return 0;
  }
  if (requirement->clauses.empty()) std::abort();
  const auto reread = tessary::gate::parseRequirement(written(*requirement));
  if (!reread || reread->clauses != requirement->clauses) std::abort();

  bool conflicting = false;
  const auto identifier = namedValue(*requirement, Kind::identifier, conflicting);
  const auto team = namedValue(*requirement, Kind::leafSubjectOU, conflicting);
  tessary::gate::VerifiedSignature matching;
  matching.identifier = identifier.value_or("any.identifier");
  matching.team = team.value_or("ANYTEAM");
  const auto verdict = tessary::gate::evaluateRequirement(*requirement, matching);
  if (!conflicting && !verdict) std::abort();
  if (conflicting && verdict) std::abort();
  if (!same(tessary::gate::checkRequirement(text, matching), verdict)) std::abort();

  tessary::gate::VerifiedSignature other = matching;
  other.identifier += "x";
  if (identifier && !conflicting &&
      !refusedFor(tessary::gate::evaluateRequirement(*requirement, other), tessary::gate::Refusal::identifierMismatch))
    std::abort();
  other = matching;
  other.team += "x";
  if (team && tessary::gate::evaluateRequirement(*requirement, other)) std::abort();
  return 0;
}
