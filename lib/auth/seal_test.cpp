/*
 * Checks that sealed text opens only with its own key and context, and that altered, cut or
 * extended text yields nothing.
 */
#include "lib/auth/seal.hpp"

#include <gtest/gtest.h>

namespace corvale::auth {
namespace {

std::vector<unsigned char> Of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Seal, OpensWithTheSameKeyAndContextOnly) {
  const Key key = Key::Generate();
  const auto secret = Of("twenty bytes secret!");
  const std::string sealed = Seal(key, secret, "account 7");
  EXPECT_EQ(sealed.find("twenty"), std::string::npos);
  EXPECT_NE(Seal(key, secret, "account 7"), sealed);  // a fresh nonce each time
  EXPECT_EQ(Unseal(key, sealed, "account 7"), secret);
  EXPECT_FALSE(Unseal(key, sealed, "account 8"));
  EXPECT_FALSE(Unseal(Key::Generate(), sealed, "account 7"));
  EXPECT_FALSE(Unseal(key.Derive("other"), sealed, "account 7"));
}

TEST(Seal, RefusesChangedOrMalformedText) {
  const Key key = Key::Generate();
  const std::string sealed = Seal(key, Of("secret"), "c");
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string changed = sealed;
    // An 'A' must become something else, or the text would stay unchanged and rightly open.
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(Unseal(key, changed, "c")) << i;
  }
  // Twenty characters decode to 15 bytes, fewer than the 40 Seal adds to a secret; the run of 'A'
  // is valid base64url, but was never sealed.
  for (const std::string& bad :
       {std::string(), sealed.substr(0, 20), sealed + "A", sealed + "!", std::string(5000, 'A')}) {
    EXPECT_FALSE(Unseal(key, bad, "c")) << bad;
  }
  // An empty secret opens to an empty vector, distinct from the nullopt of a refusal.
  EXPECT_EQ(Unseal(key, Seal(key, {}, "c"), "c"), std::vector<unsigned char>{});
}

}  // namespace
}  // namespace corvale::auth
