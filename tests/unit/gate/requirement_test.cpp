#include "gate/requirement.h"

#include <gtest/gtest.h>

#include "gate_outcome.h"

namespace tessary::gate {
namespace {

using testing::outcomeText;

const std::string text =
    "identifier \"com.tessary.app\" and anchor apple generic and certificate leaf[subject.OU] = \"K3XV8R1TQ9\"";

VerifiedSignature signature(std::string identifier = "com.tessary.app", std::string team = "K3XV8R1TQ9") {
  VerifiedSignature s;
  s.identifier = std::move(identifier);
  s.team = std::move(team);
  return s;
}

std::string check(std::string_view requirement, const VerifiedSignature& signature) {
  return outcomeText(checkRequirement(requirement, signature));
}

TEST(Requirement, ParsesTheThreeClauses) {
  auto requirement = parseRequirement(text);
  ASSERT_TRUE(requirement);
  using Kind = RequirementClause::Kind;
  EXPECT_EQ(requirement->clauses, (std::vector<RequirementClause>{{Kind::identifier, "com.tessary.app"},
                                                                  {Kind::anchoredGeneric, ""},
                                                                  {Kind::leafSubjectOU, "K3XV8R1TQ9"}}));
}

TEST(Requirement, EvaluatesEachClause) {
  EXPECT_EQ(check(text, signature()), "passed");
  EXPECT_EQ(check(text, signature("com.tessary.app2")), outcomeText(Refusal::identifierMismatch));
  EXPECT_EQ(check(text, signature("Com.tessary.app")), outcomeText(Refusal::identifierMismatch));
  EXPECT_EQ(check(text, signature("com.tessary.app", "k3xv8r1tq9")), outcomeText(Refusal::teamMismatch));
  EXPECT_EQ(check(text, signature("com.tessary.app", "")), outcomeText(Refusal::teamMismatch));
  // Clauses may come in any order and one is enough.
  EXPECT_EQ(check("certificate leaf[subject.OU] = \"K3XV8R1TQ9\"", signature()), "passed");
  EXPECT_EQ(check("anchor apple generic and identifier \"x\"", signature()), outcomeText(Refusal::identifierMismatch));
}

TEST(Requirement, FailsClosedOnAnythingItDoesNotKnow) {
  const std::vector<std::string> texts = {
      "",
      "   ",
      "and",
      "identifier",
      "identifier com.tessary.app",
      "identifier \"\"",
      "identifier \"com.tessary.app",
      "identifier \"com.tessary\\\"app\"",
      "identifier \"com.tessary.app\" and",
      "identifier \"com.tessary.app\" or anchor apple generic",
      "identifier \"com.tessary.app\" anchor apple generic",
      "(identifier \"com.tessary.app\")",
      "not identifier \"com.tessary.app\"",
      "anchor apple",
      "anchor other generic",
      "anchor trusted",
      "certificate leaf[subject.CN] = \"K3XV8R1TQ9\"",
      "certificate root[subject.OU] = \"K3XV8R1TQ9\"",
      "certificate leaf[subject.OU] \"K3XV8R1TQ9\"",
      "certificate leaf [ subject . OU ] = \"K3XV8R1TQ9\" and info[x] = \"y\"",
      "identifier \"com.tessary.app\" and entitlement[\"x\"] exists",
      std::string("identifier \"com.tessary.app\"\0 and", 29),
      "identifier \"com.t\xc3\xa9ssary.app\"",
  };
  for (const auto& candidate : texts) {
    EXPECT_FALSE(parseRequirement(candidate)) << candidate;
    EXPECT_EQ(check(candidate, signature()), outcomeText(Refusal::requirementMalformed)) << candidate;
  }
  EXPECT_EQ(outcomeText(evaluateRequirement(Requirement{}, signature())), outcomeText(Refusal::requirementMalformed));
}

TEST(Requirement, WhiteSpaceBetweenTokensIsFree) {
  EXPECT_TRUE(parseRequirement("certificate leaf [ subject . OU ] = \"K3XV8R1TQ9\""));
  EXPECT_TRUE(parseRequirement("\tidentifier   \"a\"\nand anchor apple generic "));
}

}  // namespace
}  // namespace tessary::gate
