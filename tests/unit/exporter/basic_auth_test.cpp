/*
 * Checks user and password pairs against bcrypt hashes, by way of a memory of pairs that already
 * passed. accepts() is the whole answer, while verified() does the check and remembers a success,
 * and remembered() only looks at that memory. Both ways must agree on every pair, or a wrong
 * password could be refused once and accepted later.
 */
#include "basic_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tessary::exporter {
namespace {

using namespace std::string_view_literals;

// Cost 4, the least, made by `htpasswd -nbBC 4`.
BasicAuth users() {
  auto made = BasicAuth::make({{"prometheus", "$2y$04$VBp/UiTW/wG5pfxM4T7ele1ABfIqr1qZa2ePNkQcofTYFZwwLYXLq"},
                               {"alice", "$2y$04$NtmqYoV.hDI5LcYDuIxtteFsGYP1TjI.P6vieS2IwJEneoosfBWQ."}});
  EXPECT_TRUE(made) << made.error().description;
  return std::move(made).value();
}

TEST(BasicAuth, AcceptsEachUserOnlyWithTheirOwnWholePassword) {
  const BasicAuth auth = users();
  struct Case {
    std::string_view user, password;
    bool accepted;
  };
  const Case cases[] = {
      {"prometheus", "scrape secret", true},
      {"alice", "another", true},
      {"prometheus", "another", false},  // another user's password
      {"mallory", "scrape secret", false},
      {"prometheus", "scrape secre", false},
      {"prometheus", "scrape secret ", false},
      {"Prometheus", "scrape secret", false},
      {"prometheus", "", false},
      // crypt reads up to a NUL: the right password with anything after one is still wrong.
      {"prometheus", "scrape secret\0junk"sv, false},
  };
  for (int round = 0; round < 2; ++round) {  // the second from what the first remembered
    for (const Case& c : cases) {
      EXPECT_EQ(auth.accepts(c.user, c.password), c.accepted)
          << "round " << round << ": " << c.user << ":" << std::string(c.password);
    }
  }
}

TEST(BasicAuth, RemembersOnlyWhatPassedTheCheck) {
  const BasicAuth auth = users();
  // Nothing is remembered before a first successful check, so the order of these calls matters.
  EXPECT_FALSE(auth.remembered("prometheus", "scrape secret"));
  EXPECT_FALSE(auth.verified("prometheus", "wrong"));
  EXPECT_FALSE(auth.remembered("prometheus", "wrong"));
  EXPECT_TRUE(auth.verified("prometheus", "scrape secret"));
  EXPECT_TRUE(auth.remembered("prometheus", "scrape secret"));
  // The sv suffix keeps the NUL and what follows; a plain C string would end there and equal the
  // right password.
  EXPECT_FALSE(auth.remembered("prometheus", "scrape secret\0junk"sv));
  // The memory belongs to the user and password together, so one user's password does not open
  // another's account.
  EXPECT_FALSE(auth.remembered("alice", "scrape secret"));
}

TEST(BasicAuth, RefusesAHashItCannotCheck) {
  // In turn: no hash at all, another crypt scheme, a bcrypt hash cut short, and one of full length
  // whose cost of 3 is below bcrypt's least, 4.
  for (const char* hash : {"scrape secret", "$1$salt$hash", "$2y$10$tooshort",
                           "$2y$03$VBp/UiTW/wG5pfxM4T7ele1ABfIqr1qZa2ePNkQcofTYFZwwLYXLq"}) {
    const auto made = BasicAuth::make({{"prometheus", hash}});
    ASSERT_FALSE(made) << hash;
    EXPECT_NE(made.error().description.find("basic_auth_users.prometheus is not a bcrypt hash"), std::string::npos);
  }
}

}  // namespace
}  // namespace tessary::exporter
