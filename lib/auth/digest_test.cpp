/*
 * Checks with random keys that a digest repeats for the same key and text, changes with the key,
 * and keeps to the base64url alphabet.
 */
#include "lib/auth/digest.hpp"

#include <gtest/gtest.h>

namespace corvale::auth {
namespace {

TEST(Digest, DependsOnTheKeyAndTheTextOnly) {
  const Key key = Key::Generate();
  const Key other = Key::Generate();
  const std::string d = Digest(key, "hash\x01");
  EXPECT_EQ(d.size(), 43u);
  EXPECT_EQ(Digest(key, "hash\x01"), d);
  EXPECT_NE(Digest(key, "hash\x00"), d);
  EXPECT_NE(Digest(other, "hash\x01"), d);
  // Two purposes under one parent key must give different digests of the same text.
  EXPECT_NE(Digest(key.Derive("a"), "hash\x01"), Digest(key.Derive("b"), "hash\x01"));
  EXPECT_EQ(d.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

}  // namespace
}  // namespace corvale::auth
