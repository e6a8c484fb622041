/*
 * Checks tokens against one fixed value, then with random keys and nonces, then after damage. The
 * fixed value catches a changed label, which tests that make and check tokens with the same code
 * let pass.
 */
#include "lib/auth/csrf.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/auth/random.hpp"

namespace corvale::auth {
namespace {

TEST(Csrf, MatchesTheFormatOtherInstancesRead) {
  const auto key = Key::FromBase64("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  ASSERT_TRUE(key);
  // Made independently: HMAC-SHA-256 of a label and the nonce, as base64url.
  EXPECT_EQ(CsrfToken(*key, "nonce-1"), "c4i0dBBNoP376PfvL4kfolLPd6fTN8Xw6I3eGfh_lY0");
  EXPECT_TRUE(CheckCsrf(*key, "nonce-1", "c4i0dBBNoP376PfvL4kfolLPd6fTN8Xw6I3eGfh_lY0"));
}

TEST(Csrf, HoldsOnlyForItsSessionAndKey) {
  const Key key = Key::Generate().Derive("csrf");
  const std::string nonce = RandomText();
  const std::string token = CsrfToken(key, nonce);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(CsrfToken(key, nonce), token);
  EXPECT_TRUE(CheckCsrf(key, nonce, token));
  EXPECT_FALSE(CheckCsrf(key, RandomText(), token));
  EXPECT_FALSE(CheckCsrf(Key::Generate(), nonce, token));
  // CsrfToken does make a token for an empty nonce; it is CheckCsrf that refuses it.
  EXPECT_FALSE(CheckCsrf(key, "", CsrfToken(key, "")));
}

TEST(Csrf, RefusesChangedOrMalformedTokens) {
  const Key key = Key::Generate();
  const std::string token = CsrfToken(key, "nonce");
  for (std::size_t i = 0; i < token.size(); ++i) {
    std::string changed = token;
    // Picks a letter other than the one in place, so each round really changes the token.
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(CheckCsrf(key, "nonce", changed)) << i;
  }
  // The 42-character prefixes with one sign added have the right length of 43, so the decoder has
  // to refuse them.
  const std::string cases[] = {
      "",
      token.substr(1),
      token + "A",
      token + "=",
      token.substr(0, 42) + "=",
      token.substr(0, 42) + "+",
      std::string(1000, 'A'),
  };
  for (const auto& c : cases) EXPECT_FALSE(CheckCsrf(key, "nonce", c)) << c;
}

}  // namespace
}  // namespace corvale::auth
