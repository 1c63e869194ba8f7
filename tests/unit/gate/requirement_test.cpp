#include "gate/requirement.h"

#include <gtest/gtest.h>

namespace tessary::platform::codesign {
namespace {

const std::string text =
    "identifier \"com.tessary.app\" and anchor apple generic and certificate leaf[subject.OU] = \"K3XV8R1TQ9\"";

VerifiedSignature signature(std::string identifier = "com.tessary.app", std::string team = "K3XV8R1TQ9") {
  VerifiedSignature s;
  s.identifier = std::move(identifier);
  s.team = std::move(team);
  return s;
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
  EXPECT_EQ(checkRequirement(text, signature()), std::nullopt);
  EXPECT_EQ(checkRequirement(text, signature("com.tessary.app2")), Refusal::identifierMismatch);
  EXPECT_EQ(checkRequirement(text, signature("Com.tessary.app")), Refusal::identifierMismatch);
  EXPECT_EQ(checkRequirement(text, signature("com.tessary.app", "k3xv8r1tq9")), Refusal::teamMismatch);
  EXPECT_EQ(checkRequirement(text, signature("com.tessary.app", "")), Refusal::teamMismatch);
  // Clauses may come in any order and one is enough.
  EXPECT_EQ(checkRequirement("certificate leaf[subject.OU] = \"K3XV8R1TQ9\"", signature()), std::nullopt);
  EXPECT_EQ(checkRequirement("anchor apple generic and identifier \"x\"", signature()), Refusal::identifierMismatch);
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
    EXPECT_EQ(checkRequirement(candidate, signature()), Refusal::requirementMalformed) << candidate;
  }
  EXPECT_EQ(evaluateRequirement(Requirement{}, signature()), Refusal::requirementMalformed);
}

TEST(Requirement, WhiteSpaceBetweenTokensIsFree) {
  EXPECT_TRUE(parseRequirement("certificate leaf [ subject . OU ] = \"K3XV8R1TQ9\""));
  EXPECT_TRUE(parseRequirement("\tidentifier   \"a\"\nand anchor apple generic "));
}

}  // namespace
}  // namespace tessary::platform::codesign
