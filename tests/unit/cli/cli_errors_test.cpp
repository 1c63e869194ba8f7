/*
 * Checks the advice hintFor gives for a client error, which depends on who reads it: a user of the
 * installed client or a developer. Most checks search for a fragment, so the wording around a
 * command, path or name can change freely. Only the empty development hint for noData is compared
 * whole.
 */
#include "cli_errors.h"

#include <gtest/gtest.h>

namespace tessary::cli {
namespace {

using client::ClientError;
// Written out by hand: an error added to ClientError is not covered by the loop below until it is
// listed here.
const ClientError allErrors[] = {ClientError::noService,      ClientError::refused,  ClientError::timedOut,
                                 ClientError::connectionLost, ClientError::protocol, ClientError::declined,
                                 ClientError::noData};
const std::string unit = "K3XV8R1TQ9.tessary.helper.service";

// The installed client ignores TESSARY_SOCKET and has no repository at hand: its hints speak
// of the unit, and of sudo for what needs root.
TEST(CliHints, InstalledHintsSpeakOfTheUnitNeverOfTheRepository) {
  for (ClientError error : allErrors) {
    const std::string hint = hintFor(error, HintAudience::installed);
    SCOPED_TRACE(hint);
    EXPECT_EQ(hint.find("./run"), std::string::npos);
    EXPECT_EQ(hint.find("repository"), std::string::npos);
    EXPECT_EQ(hint.find("TESSARY_SOCKET"), std::string::npos);
    // These three may leave the unit out; for refused, the last check below wants the client's
    // installed path instead.
    if (error != ClientError::noData && error != ClientError::refused && error != ClientError::declined) {
      EXPECT_NE(hint.find(unit), std::string::npos);
    }
  }
  const std::string noService = hintFor(ClientError::noService, HintAudience::installed);
  EXPECT_NE(noService.find("systemctl status " + unit), std::string::npos);
  EXPECT_NE(noService.find("sudo systemctl start " + unit), std::string::npos);
  EXPECT_NE(hintFor(ClientError::timedOut, HintAudience::installed).find("sudo journalctl -u " + unit),
            std::string::npos);
  EXPECT_NE(hintFor(ClientError::refused, HintAudience::installed).find("/usr/bin/tessary"), std::string::npos);
}

TEST(CliHints, ATestBuildRunFromTheTreeKeepsItsOwnHints) {
  const std::string noService = hintFor(ClientError::noService, HintAudience::development);
  EXPECT_NE(noService.find("./run"), std::string::npos);
  EXPECT_NE(noService.find("TESSARY_SOCKET"), std::string::npos);
  EXPECT_EQ(hintFor(ClientError::noData, HintAudience::development), "");
}

}  // namespace
}  // namespace tessary::cli
