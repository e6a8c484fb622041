/*
 * Checks tokens from both ends: one fixed token pins the byte layout, while round trips, altered
 * texts and other keys show which failures Open reports. Times are passed in as plain seconds
 * through At, so no test depends on the clock. Where Sign cannot produce the bytes a test needs,
 * they are built or altered raw and encoded again with the detail functions.
 */
#include "lib/auth/token.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lib/auth/sodium.hpp"

namespace corvale::auth {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Time At(std::int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

// Fixed, since the expected token below holds only for this key.
Key TestKey() { return *Key::FromBase64("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="); }

TEST(Token, MatchesTheFormatOtherInstancesRead) {
  // Made independently (HMAC-SHA-256 over a format byte, the expiry and the payload).
  const std::string want =
      "AQAAAABlU_EAYWNjb3VudD03O25vbmNlPWFiY7oN2lYSSzubPXRBvVq0CGyipAE44m8Y0IOl-yd9941i";
  EXPECT_EQ(Sign(TestKey(), "account=7;nonce=abc", At(1700000000)), want);
  const auto opened = Open(TestKey(), want, At(1699999999));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "account=7;nonce=abc");
}

TEST(Token, RoundTripsAnyPayloadCompactly) {
  const Key key = Key::Generate();
  // The explicit length keeps the embedded NUL, where a plain C string would end, and takes in the
  // literal's own terminator as the tenth byte.
  const std::string payloads[] = {"", "7", "account=7;nonce=Qx1", std::string("bin\0ary\xff\n", 10),
                                  std::string(kMaxPayloadBytes, 'p')};
  for (const auto& payload : payloads) {
    const std::string token = Sign(key, payload, At(2000));
    // Adding 2 before dividing by 3 rounds up: an empty payload gives (41 * 4 + 2) / 3 = 55
    // characters, and the largest, 3000 bytes, gives 4055, still within kMaxTokenLength.
    EXPECT_EQ(token.size(), ((41 + payload.size()) * 4 + 2) / 3) << payload.size();
    EXPECT_LE(token.size(), kMaxTokenLength);
    EXPECT_EQ(token.find_first_not_of(kAlphabet), std::string::npos) << token;
    const auto opened = Open(key, token, At(1999));
    ASSERT_TRUE(opened) << payload.size() << ": " << Describe(opened.error());
    EXPECT_EQ(*opened, payload);
  }
  EXPECT_THROW(Sign(key, std::string(kMaxPayloadBytes + 1, 'p'), At(2000)), std::length_error);
}

TEST(Token, ExpiresAtItsExpirySecond) {
  const Key key = Key::Generate();
  const std::string token = Sign(key, "x", At(1000) + 900ms);  // kept as second 1000
  // 999.999 s floors to 999, which is below 1000; from second 1000 on, the expiry is no longer
  // later than now.
  EXPECT_TRUE(Open(key, token, At(999) + 999ms));
  for (const Time now : {At(1000), At(1000) + 500ms, At(1001), At(99999999)}) {
    const auto opened = Open(key, token, now);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), TokenError::kExpired);
  }
  // A negative expiry has to survive its trip through unsigned bytes: compared as unsigned, -5
  // would lie far in the future.
  const auto old = Open(key, Sign(key, "x", At(-5)), At(0));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), TokenError::kExpired);
}

// The token is 9 + 9 + 32 = 50 bytes, so 67 characters, and the last one has two bits that carry
// no data. Changing only those must be refused as well. The reason is left open because it varies:
// a new first character alters the format byte, while others can break the signature.
TEST(Token, RefusesAnyChangedCharacter) {
  const Key key = Key::Generate();
  const std::string token = Sign(key, "account=7", At(5000));
  for (std::size_t i = 0; i < token.size(); ++i) {
    for (const char c : kAlphabet) {
      if (c == token[i]) continue;
      std::string changed = token;
      changed[i] = c;
      EXPECT_FALSE(Open(key, changed, At(0))) << "position " << i << " as " << c;
    }
  }
}

TEST(Token, RefusesEveryFlippedBitAsBadSignature) {
  const Key key = Key::Generate();
  // Flipping bits in the decoded bytes and encoding them again keeps the text valid base64url, so
  // the refusal comes from the content. The expiry bytes are signed too, hence a flip there reads
  // as a bad signature, not as expired.
  const auto raw = *detail::FromBase64Url(Sign(key, "account=7", At(5000)));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      auto changed = raw;
      changed[i] ^= static_cast<unsigned char>(1 << bit);
      const auto opened = Open(key, detail::Base64Url(changed), At(0));
      ASSERT_FALSE(opened) << "byte " << i << " bit " << bit;
      // The first byte names the format; any other is no token of this kind.
      EXPECT_EQ(opened.error(), i == 0 ? TokenError::kMalformed : TokenError::kBadSignature)
          << "byte " << i << " bit " << bit;
    }
  }
}

TEST(Token, RefusesOtherKeysBeforeLookingAtTheTime) {
  const Key key = Key::Generate();
  const std::string token = Sign(key.Derive("session"), "account=7", At(5000));
  // The parent key and a sibling derived under another name must fail just like an unrelated key.
  // Time 6000 is past the expiry of 5000, yet the signature is still the reason given.
  for (const Key& other : {key, key.Derive("csrf"), Key::Generate()}) {
    for (const Time now : {At(0), At(6000)}) {
      const auto opened = Open(other, token, now);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), TokenError::kBadSignature);
    }
  }
}

TEST(Token, RefusesMalformedText) {
  const Key key = Key::Generate();
  const std::string good = Sign(key, "account=7", At(5000));
  // 0x1388 is 5000, and 10 + 32 = 42 bytes pass the size test, so only the format byte is left to
  // refuse it.
  const std::string signed_other_format = [&] {
    // A well-signed token of a format this version does not know.
    std::vector<unsigned char> raw = {2, 0, 0, 0, 0, 0, 0, 0x13, 0x88, 'x'};
    const auto mac = detail::HmacSha256(key.bytes(), {raw});
    raw.insert(raw.end(), mac.begin(), mac.end());
    return detail::Base64Url(raw);
  }();
  // The 54-character prefix holds at most 40 bytes, one short of the 41 that an empty payload
  // needs.
  const std::string cases[] = {
      "",
      "A",
      "AQ",
      good.substr(0, 54),  // shorter than a token with an empty payload
      good + "=",
      good + "AA",  // a length that no whole number of bytes has
      " " + good,
      good + "\n",
      good.substr(0, 20) + "." + good.substr(21),
      good.substr(0, 20) + "+" + good.substr(21),
      good.substr(0, 20) + "/" + good.substr(21),
      std::string(kMaxTokenLength + 1, 'A'),
      signed_other_format,
  };
  for (const auto& text : cases) {
    const auto opened = Open(key, text, At(0));
    ASSERT_FALSE(opened) << text;
    EXPECT_EQ(opened.error(), TokenError::kMalformed) << text;
  }
}

TEST(Token, DescribesEachReason) {
  EXPECT_EQ(Describe(TokenError::kMalformed), "malformed token");
  EXPECT_EQ(Describe(TokenError::kBadSignature), "bad signature");
  EXPECT_EQ(Describe(TokenError::kExpired), "expired token");
}

}  // namespace
}  // namespace corvale::auth
