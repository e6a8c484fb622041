/*
 * Runs ParseBasic over a table of header values, checking first whether each is accepted and then,
 * for the accepted ones, both halves of the credentials.
 */
#include "lib/auth/basic.hpp"

#include <gtest/gtest.h>

namespace corvale::auth {
namespace {

TEST(Basic, ReadsUsernameAndPassword) {
  const struct {
    std::string header;
    bool ok;
    std::string username, password;
  } cases[] = {
      {"Basic YWRtaW46czNjcjN0", true, "admin", "s3cr3t"},
      {"basic YWRtaW46czNjcjN0", true, "admin", "s3cr3t"},
      {"  BASIC   YWRtaW46czNjcjN0  ", true, "admin", "s3cr3t"},
      {"Basic YTpiOmM=", true, "a", "b:c"},  // the first colon ends the username
      {"Basic Og==", true, "", ""},
      {"Basic YWRtaW4=", false, "", ""},  // no colon
      {"Basic !!!", false, "", ""},
      {"Basic", false, "", ""},
      {"Bearer YWRtaW46czNjcjN0", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto got = ParseBasic(c.header);
    ASSERT_EQ(got.has_value(), c.ok) << c.header;
    // A refused header has no credentials to compare, so the empty username and password columns
    // of its row are never read.
    if (!got) continue;
    EXPECT_EQ(got->username, c.username) << c.header;
    EXPECT_EQ(got->password, c.password) << c.header;
  }
}

}  // namespace
}  // namespace corvale::auth
