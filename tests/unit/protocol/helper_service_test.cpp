/*
 * Pins the helper's fixed names and version, and the mapping between operations and their wire
 * names in both directions, so that a change to any of them has to be made here as well.
 */
#include "protocol/helper_service.h"

#include <gtest/gtest.h>

namespace tessary::protocol {
namespace {

TEST(HelperService, Constants) {
  EXPECT_EQ(HelperService::label, "K3XV8R1TQ9.tessary.helper");
  EXPECT_EQ(HelperService::label.size(), 25u);
  EXPECT_EQ(HelperService::version, 7);
  EXPECT_EQ(HelperService::daemonPlist.size(), 54u);
  EXPECT_EQ(HelperService::executable.size(), 56u);
  // Both paths are built around the label, so the sizes above follow from its 25 characters: 23 +
  // 25 + 6 = 54 for the plist and 31 + 25 = 56 for the executable.
  EXPECT_EQ(HelperService::daemonPlist, "/Library/LaunchDaemons/" + std::string(HelperService::label) + ".plist");
  EXPECT_EQ(HelperService::executable, "/Library/PrivilegedHelperTools/" + std::string(HelperService::label));
}

TEST(HelperService, WireNamesParseToTheirCasesAndBack) {
  const std::pair<std::string_view, HelperService::Operation> cases[] = {
      {"counters", HelperService::Operation::counters},
      {"energy", HelperService::Operation::energy},
      {"energyFrequent", HelperService::Operation::energyFrequent},
      {"hardware", HelperService::Operation::hardware},
  };
  for (const auto& [name, operation] : cases) {
    EXPECT_EQ(HelperService::parseOperation(name), operation) << name;
    EXPECT_EQ(HelperService::wireName(operation), name);
    EXPECT_EQ(HelperService::parseOperation(HelperService::wireName(operation)), operation);
  }
}

TEST(HelperService, OtherTextIsNoOperation) {
  for (std::string_view name : {"Counters", "counterS", "energyfrequent", "ENERGY", "hardwarE", "counters ",
                                " counters", "energy\n", "", "count", "countersx"}) {
    EXPECT_EQ(HelperService::parseOperation(name), std::nullopt) << '"' << name << '"';
  }
  // The explicit length keeps the NUL in the view, 6 letters plus 1. Built from a plain C string,
  // the view would end before the NUL and parse as energy.
  EXPECT_EQ(HelperService::parseOperation(std::string_view("energy\0", 7)), std::nullopt);
}

}  // namespace
}  // namespace tessary::protocol
