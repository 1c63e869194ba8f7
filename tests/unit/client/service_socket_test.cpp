// Which socket a client connects to: the one rule of the CLI and the exporter.
#include "client/service_socket.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "client/helper_client.h"

namespace tessary::client {
namespace {

const std::string installed = "/run/installed.sock";

TEST(ServiceSocketRule, SecureExecutionReachesOnlyTheInstalledService) {
  struct Case {
    const char* what;
    SocketRequest request;
    std::optional<std::string> expected;  // nothing: the named socket is refused
  };
  const Case cases[] = {
      {"nothing asked", {}, installed},
      {"named", {.named = "/tmp/named"}, "/tmp/named"},
      {"environment taken", {.environment = "/tmp/env", .environmentTaken = true}, "/tmp/env"},
      {"environment not taken", {.environment = "/tmp/env"}, installed},
      {"empty environment", {.environment = "", .environmentTaken = true}, installed},
      {"named before environment",
       {.named = "/tmp/named", .environment = "/tmp/env", .environmentTaken = true},
       "/tmp/named"},
      {"setgid: environment ignored",
       {.environment = "/tmp/env", .environmentTaken = true, .secureExecution = true},
       installed},
      {"setgid: named socket refused", {.named = "/tmp/named", .secureExecution = true}, std::nullopt},
      {"setgid: named and environment",
       {.named = "/tmp/named", .environment = "/tmp/env", .environmentTaken = true, .secureExecution = true},
       std::nullopt},
      {"setgid: the installed socket named", {.named = installed, .secureExecution = true}, installed},
      {"setgid: nothing asked", {.secureExecution = true}, installed},
  };
  for (const Case& c : cases) {
    const auto chosen = chooseServiceSocket(c.request, installed);
    if (c.expected) {
      ASSERT_TRUE(chosen.ok()) << c.what;
      EXPECT_EQ(chosen.value(), *c.expected) << c.what;
    } else {
      ASSERT_FALSE(chosen.ok()) << c.what;
      EXPECT_EQ(chosen.error().installed, installed) << c.what;  // what the refusal tells
    }
  }
}

// This process (not setgid) through the environment it really has.
class ServiceSocketOfThisProcess : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(inSecureExecution()) << "the unit tests do not run setgid"; }
  void TearDown() override { unsetenv("TESSARY_SOCKET"); }
};

TEST_F(ServiceSocketOfThisProcess, ReadsTessarySocketAsTheToolAndBuildAllow) {
  setenv("TESSARY_SOCKET", "/tmp/from-environment", 1);
  EXPECT_EQ(serviceSocketPath({}, SocketEnvironment::everyBuild).value(), "/tmp/from-environment");
  EXPECT_EQ(serviceSocketPath("/tmp/named", SocketEnvironment::everyBuild).value(), "/tmp/named");
#ifdef TESSARY_CLIENT_SOCKET_OVERRIDE
  EXPECT_EQ(serviceSocketPath().value(), "/tmp/from-environment");
#else
  EXPECT_EQ(serviceSocketPath().value(), defaultSocketPath());
#endif
  unsetenv("TESSARY_SOCKET");
  EXPECT_EQ(serviceSocketPath().value(), defaultSocketPath());
}

}  // namespace
}  // namespace tessary::client
