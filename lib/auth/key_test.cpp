/*
 * Checks how keys are made, read from base64, derived, copied and moved, and the random text that
 * serves as a nonce. Key offers its bytes only as a span, so the helpers turn them into vectors or
 * hex that the assertions can compare and print. Fixed inputs with known bytes pin the formats,
 * and generated keys show that results differ where they must.
 */
#include "lib/auth/key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/auth/random.hpp"

namespace corvale::auth {
namespace {

// The bytes from `from` up to but not including `to`, so Range(0, 32) is a 32-byte key ending in
// 31.
std::vector<unsigned char> Range(int from, int to) {
  std::vector<unsigned char> v;
  for (int i = from; i < to; ++i) v.push_back(static_cast<unsigned char>(i));
  return v;
}

// A span has no equality operator, so the bytes are copied into a vector, which has one.
std::vector<unsigned char> BytesOf(const Key& key) {
  return {key.bytes().begin(), key.bytes().end()};
}

std::string Hex(const Key& key) {
  std::string out;
  for (const unsigned char b : key.bytes()) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // The high half comes first: byte 0x0e gives 0 and then e.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(Key, GeneratesDistinctKeysOfThirtyTwoBytes) {
  const Key a = Key::Generate();
  const Key b = Key::Generate();
  EXPECT_EQ(a.bytes().size(), Key::kMinBytes);
  EXPECT_NE(BytesOf(a), BytesOf(b));
}

TEST(Key, ReadsBase64InEitherAlphabetWithOrWithoutPadding) {
  const struct {
    std::string text;
    std::vector<unsigned char> want;
  } cases[] = {
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", Range(0, 32)},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", Range(0, 32)},
      {"  AAECAwQFBgcICQoLDA0ODxAREhMU\n  FRYXGBkaGxwdHh8=\n", Range(0, 32)},
      {"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5ufo6err7O3u7_Dx8vP09fb3", Range(200, 248)},
      {"yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3", Range(200, 248)},
  };
  for (const auto& c : cases) {
    const auto key = Key::FromBase64(c.text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // key that was read.
    ASSERT_TRUE(key) << c.text << ": " << key.error().message();
    EXPECT_EQ(BytesOf(*key), c.want) << c.text;
  }
}

TEST(Key, RefusesShortEmptyOrBadTextWithoutShowingIt) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "is empty"},
      {" \n\t", "is empty"},
      {"c2VjcmV0", "has 6 bytes; at least 32 are needed"},
      // 31 bytes: one short.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg", "has 31 bytes; at least 32 are needed"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=!", "is not base64 text"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8==", "is not base64 text"},
      // Both alphabets at once is neither.
      {"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5ufo6err7O3u7_Dx8vP09fb3", "is not base64 text"},
      {"s3cr3t-passw0rd-that-is-not-base64!!", "is not base64 text"},
  };
  // The whole message is compared, which also proves that no part of the refused text appears in
  // it.
  for (const auto& c : cases) {
    const auto key = Key::FromBase64(c.text);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error().message(), c.message) << c.text;
  }
}

TEST(Key, DerivesTheSameKeyForAPurposeEverywhereAndUnrelatedOnesForOthers) {
  const auto key = Key::FromBase64("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  ASSERT_TRUE(key);
  // Pinned: instances of every version must agree on the session key to share sessions.
  EXPECT_EQ(Hex(key->Derive("session")),
            "0ea6226da74979048c3da80f9b981a71f162e456b03dad7b3f34c1e314f4f417");
  // Each call derives afresh, so equal bytes here mean that nothing random enters the derivation.
  EXPECT_EQ(BytesOf(key->Derive("csrf")), BytesOf(key->Derive("csrf")));
  EXPECT_NE(BytesOf(key->Derive("csrf")), BytesOf(key->Derive("session")));
  EXPECT_NE(BytesOf(key->Derive("session")), BytesOf(*key));
  EXPECT_NE(BytesOf(Key::Generate().Derive("session")), BytesOf(key->Derive("session")));
}

TEST(Key, CopiesAndMovesKeepTheBytes) {
  const Key original = Key::Generate();
  Key copy = original;
  EXPECT_EQ(BytesOf(copy), BytesOf(original));
  Key moved = std::move(copy);
  EXPECT_EQ(BytesOf(moved), BytesOf(original));
  Key assigned = Key::Generate();
  // Assignment over a live key goes through Key's own operator, which wipes the old bytes before
  // copying; the move assignment of a temporary below does the same.
  assigned = original;
  EXPECT_EQ(BytesOf(assigned), BytesOf(original));
  assigned = Key::Generate();
  EXPECT_NE(BytesOf(assigned), BytesOf(original));
}

TEST(RandomText, IsBase64UrlOfTheAskedLengthAndNeverRepeats) {
  const std::string a = RandomText();
  // Unpadded base64url carries 6 bits a character: 16 bytes are 128 bits and need 22 characters,
  // and 32 bytes are 256 bits and need 43.
  EXPECT_EQ(a.size(), 22u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << a;
  EXPECT_NE(RandomText(), a);
  EXPECT_EQ(RandomText(32).size(), 43u);
}

}  // namespace
}  // namespace corvale::auth
