#include "gate/requirement.h"

#include <gtest/gtest.h>

namespace tessary::platform::codesign {
namespace {

const std::string text =
    "identifier \"com.tessary.app\" and anchor apple generic and certificate leaf[subject.OU] = \"K3XV8R1TQ9\"";

gate::VerifiedSignature signature(std::string identifier = "com.tessary.app", std::string team = "K3XV8R1TQ9") {
  gate::VerifiedSignature s;
  s.identifier = std::move(identifier);
  s.team = std::move(team);
  return s;
}

TEST(Requirement, ParsesTheThreeClauses) {
  auto requirement = gate::parseRequirement(text);
  ASSERT_TRUE(requirement);
  using Kind = gate::RequirementClause::Kind;
  EXPECT_EQ(requirement->clauses, (std::vector<gate::RequirementClause>{{Kind::identifier, "com.tessary.app"},
                                                                  {Kind::anchoredGeneric, ""},
                                                                  {Kind::leafSubjectOU, "K3XV8R1TQ9"}}));
}

TEST(Requirement, EvaluatesEachClause) {
  EXPECT_EQ(gate::checkRequirement(text, signature()), std::nullopt);
  EXPECT_EQ(gate::checkRequirement(text, signature("com.tessary.app2")), gate::Refusal::identifierMismatch);
  EXPECT_EQ(gate::checkRequirement(text, signature("Com.tessary.app")), gate::Refusal::identifierMismatch);
  EXPECT_EQ(gate::checkRequirement(text, signature("com.tessary.app", "k3xv8r1tq9")), gate::Refusal::teamMismatch);
  EXPECT_EQ(gate::checkRequirement(text, signature("com.tessary.app", "")), gate::Refusal::teamMismatch);
  // Clauses may come in any order and one is enough.
  EXPECT_EQ(gate::checkRequirement("certificate leaf[subject.OU] = \"K3XV8R1TQ9\"", signature()), std::nullopt);
  EXPECT_EQ(gate::checkRequirement("anchor apple generic and identifier \"x\"", signature()), gate::Refusal::identifierMismatch);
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
    EXPECT_FALSE(gate::parseRequirement(candidate)) << candidate;
    EXPECT_EQ(gate::checkRequirement(candidate, signature()), gate::Refusal::requirementMalformed) << candidate;
  }
  EXPECT_EQ(gate::evaluateRequirement(gate::Requirement{}, signature()), gate::Refusal::requirementMalformed);
}

TEST(Requirement, WhiteSpaceBetweenTokensIsFree) {
  EXPECT_TRUE(gate::parseRequirement("certificate leaf [ subject . OU ] = \"K3XV8R1TQ9\""));
  EXPECT_TRUE(gate::parseRequirement("\tidentifier   \"a\"\nand anchor apple generic "));
}

}  // namespace
}  // namespace tessary::platform::codesign
