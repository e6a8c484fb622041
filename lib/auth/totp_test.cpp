/*
 * Checks the code arithmetic against published values and the oathtool program, then the rules for
 * matching, rounding, base32 and the URI. The matching tests make a fresh secret on each run and
 * take their codes from HotpCode itself, so they rely on the reference tests to show that HotpCode
 * is right. AgreesWithOathtool needs oathtool on the path and fails without it.
 */
#include "lib/auth/totp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace corvale::auth {
namespace {

// The span points into the text without copying it, so the text must outlive its use.
std::span<const unsigned char> Bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

using Clock = std::chrono::system_clock;
std::chrono::sys_seconds At(std::int64_t seconds) {
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

// The test values of RFC 6238's appendix B: eight digits, the ASCII seeds of 20, 32 and 64 bytes.
TEST(Totp, MatchesTheReferenceTestValues) {
  const std::string seed20 = "12345678901234567890";
  const std::string seed32 = "12345678901234567890123456789012";
  const std::string seed64 = "1234567890123456789012345678901234567890123456789012345678901234";
  struct Case {
    std::int64_t time;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  // 1111111109 and 1111111111 lie on either side of the step edge at 1111111110, in steps 37037036
  // and 37037037. 20000000000 is past 2262, beyond a 64-bit nanosecond count.
  const Case cases[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  for (const Case& c : cases) {
    const auto step = static_cast<std::uint64_t>(TotpStep(At(c.time)));
    EXPECT_EQ(HotpCode(Bytes(seed20), step, 8, TotpHash::kSha1), c.sha1) << c.time;
    EXPECT_EQ(HotpCode(Bytes(seed32), step, 8, TotpHash::kSha256), c.sha256) << c.time;
    EXPECT_EQ(HotpCode(Bytes(seed64), step, 8, TotpHash::kSha512), c.sha512) << c.time;
  }
}

// The six-digit values of RFC 4226's appendix D, which the SHA-1 path and the truncation share.
TEST(Totp, MatchesTheCounterTestValues) {
  // The index is the counter. The call below leaves out digits and hash, so HotpCode's defaults
  // are tested too.
  const std::array<const char*, 10> expected{"755224", "287082", "359152", "969429", "338314",
                                             "254676", "287922", "162583", "399871", "520489"};
  for (std::uint64_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(HotpCode(Bytes("12345678901234567890"), i), expected[i]) << i;
  }
}

// A key longer than a SHA-1 block is hashed first (RFC 2202, test case 6).
TEST(Totp, HmacSha1TakesLongKeys) {
  // The other SHA-1 keys here have 20 bytes, so only this one reaches the branch for keys over 64.
  const std::string key(80, '\xaa');
  const auto mac = detail::Hmac(TotpHash::kSha1, Bytes(key),
                                Bytes("Test Using Larger Than Block-Size Key - Hash Key First"));
  std::string hex;
  for (unsigned char b : mac) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  EXPECT_EQ(hex, "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

// Both values go unquoted into a shell command, which works for Base32's output of A-Z and 2-7. A
// failed popen comes back as text that equals no code, so the comparison fails and shows it.
std::string RunOathtool(const std::string& base32, std::int64_t time) {
  const std::string command = "oathtool --totp -b -N @" + std::to_string(time) + " " + base32;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "popen failed";
  std::string out;
  std::array<char, 64> buf{};
  while (fgets(buf.data(), buf.size(), pipe.get()) != nullptr) out += buf.data();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The codes an independent implementation gives for fresh secrets at times around step edges.
TEST(Totp, AgreesWithOathtool) {
  // 0 and 29 share step 0, 30 and 59 share step 1, 1111111109 and 1799999999 are the last seconds
  // of their steps, and 4102444800 starts a step and exceeds a signed 32-bit count.
  const std::int64_t times[] = {0, 29, 30, 59, 1111111109, 1700000000, 1799999999, 4102444800};
  for (int round = 0; round < 4; ++round) {
    const auto secret = NewTotpSecret();
    const std::string b32 = Base32(secret);
    for (std::int64_t t : times) {
      EXPECT_EQ(HotpCode(secret, static_cast<std::uint64_t>(TotpStep(At(t)))), RunOathtool(b32, t))
          << b32 << " at " << t;
    }
  }
}

TEST(Totp, MatchesOneStepEitherSideOnly) {
  const auto secret = NewTotpSecret();
  // A step, not a time: 1700000000 / 30 rounded down.
  const std::int64_t now = 56666666;
  for (std::int64_t offset : {-1, 0, 1}) {
    const std::string code = HotpCode(secret, static_cast<std::uint64_t>(now + offset));
    const auto found = MatchTotp(secret, code, now);
    ASSERT_TRUE(found) << offset;
    EXPECT_EQ(*found, now + offset);
  }
  for (std::int64_t offset : {-3, -2, 2, 3}) {
    const std::string code = HotpCode(secret, static_cast<std::uint64_t>(now + offset));
    // A code of a far step may by chance equal one of the window; only then does it match.
    bool collides = false;
    // These bounds repeat MatchTotp's default window of 1 and must change with it.
    for (std::int64_t s = now - 1; s <= now + 1; ++s) {
      collides = collides || HotpCode(secret, static_cast<std::uint64_t>(s)) == code;
    }
    EXPECT_EQ(MatchTotp(secret, code, now).has_value(), collides) << offset;
  }
}

TEST(Totp, TakesNoStepAtOrBeforeTheLastOneTaken) {
  const auto secret = NewTotpSecret();
  const std::int64_t now = 56666666;
  const std::string code = HotpCode(secret, now);
  // With after one below now, the code is still open; with after at now, the same code is refused
  // a second time, while the next step's code is still taken.
  EXPECT_EQ(MatchTotp(secret, code, now, now - 1), now);
  EXPECT_FALSE(MatchTotp(secret, code, now, now));
  EXPECT_FALSE(MatchTotp(secret, HotpCode(secret, now - 1), now, now));
  EXPECT_EQ(MatchTotp(secret, HotpCode(secret, now + 1), now, now), now + 1);
}

TEST(Totp, RefusesMalformedCodes) {
  const auto secret = NewTotpSecret();
  const std::string good = HotpCode(secret, 1000);
  // Several are one character away from the code valid at step 1000. The last has six characters
  // ending in a NUL; its length is given because the constructor would otherwise stop at the NUL.
  for (const std::string& bad : {std::string(""), good.substr(0, 5), good + "0", " " + good,
                                 good.substr(0, 5) + "a", std::string("12345\0", 6)}) {
    EXPECT_FALSE(MatchTotp(secret, bad, 1000)) << bad;
  }
}

TEST(Totp, StepsRoundDown) {
  EXPECT_EQ(TotpStep(At(0)), 0);
  EXPECT_EQ(TotpStep(At(29)), 0);
  EXPECT_EQ(TotpStep(At(30)), 1);
  // Plain truncation would give 0 for -1 and -1 for -31; -30 checks that an exact multiple is not
  // pushed a step too far.
  EXPECT_EQ(TotpStep(At(-1)), -1);
  EXPECT_EQ(TotpStep(At(-30)), -1);
  EXPECT_EQ(TotpStep(At(-31)), -2);
}

TEST(Base32, RoundTripsAndKnowsTheStandardValues) {
  // Plain lengths 0 to 5 leave 0, 3, 1, 4, 2 and 0 bits after the last whole character, which
  // covers every remainder; length 6 starts the cycle again.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base32(Bytes(plain)), encoded) << plain;
    const auto back = FromBase32(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  const auto lower = FromBase32("mzxw6ytboi======");
  ASSERT_TRUE(lower);
  EXPECT_EQ(std::string(lower->begin(), lower->end()), "foobar");
  // Characters outside the alphabet, and leftover bits that are not zero ("MZ" is "f", "M3" is
  // not a whole byte of zeros after it).
  for (const char* bad : {"MZXW1", "MZ!W", "M3"}) EXPECT_FALSE(FromBase32(bad)) << bad;
}

TEST(TotpUri, EncodesLabelAndIssuer) {
  // The names hold a space and an '@' to show that both are escaped, the space as %20 and not '+',
  // while the ':' between issuer and account stays plain.
  const std::string uri = TotpUri("corvale mail.example", "ana@x", Bytes("foobar"));
  EXPECT_EQ(uri,
            "otpauth://totp/corvale%20mail.example:ana%40x?secret=MZXW6YTBOI&issuer=corvale%"
            "20mail.example&algorithm=SHA1&digits=6&period=30");
}

}  // namespace
}  // namespace corvale::auth
