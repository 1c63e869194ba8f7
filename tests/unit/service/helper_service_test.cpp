#include "protocol/helper_service.h"

#include <gtest/gtest.h>

namespace tessary::HelperService {
namespace {

TEST(HelperService, Constants) {
  EXPECT_EQ(label, "K3XV8R1TQ9.tessary.helper");
  EXPECT_EQ(label.size(), 25u);
  EXPECT_EQ(version, 7);
  EXPECT_EQ(daemonPlist.size(), 54u);
  EXPECT_EQ(executable.size(), 56u);
  EXPECT_EQ(daemonPlist, "/Library/LaunchDaemons/" + std::string(label) + ".plist");
  EXPECT_EQ(executable, "/Library/PrivilegedHelperTools/" + std::string(label));
}

TEST(HelperService, WireNamesParseToTheirCasesAndBack) {
  const std::pair<std::string_view, Operation> cases[] = {
      {"counters", Operation::counters},
      {"energy", Operation::energy},
      {"energyFrequent", Operation::energyFrequent},
      {"hardware", Operation::hardware},
  };
  for (const auto& [name, operation] : cases) {
    EXPECT_EQ(parseOperation(name), operation) << name;
    EXPECT_EQ(wireName(operation), name);
    EXPECT_EQ(parseOperation(wireName(operation)), operation);
  }
}

TEST(HelperService, OtherTextIsNoOperation) {
  for (std::string_view name : {"Counters", "counterS", "energyfrequent", "ENERGY", "hardwarE",
                                "counters ", " counters", "energy\n", "", "count", "countersx"
}) {
    EXPECT_EQ(parseOperation(name), std::nullopt) << '"' << name << '"';
  }
  EXPECT_EQ(parseOperation(std::string_view("energy\0", 7)), std::nullopt);
}

}  // namespace
}  // namespace tessary::HelperService
