/*
 * Checks password hashing, verification and the renewal decision by calling Hasher and the
 * functions that read stored text. Fixed hashes in kVectors feed the tests of schemes, truncation,
 * renewal and threads, while the cost bounds are tried with hashes made on the spot by libsodium
 * and crypt(3). Several tests hand the Hasher a limiter of one slot and no wait and hold that slot
 * themselves: a call that needs to compute then reports busy at once, and one that is decided from
 * the text alone still gives its answer. Each test builds its own Hasher, so they can run in any
 * order.
 */
#include "lib/auth/password.hpp"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvale::auth {

// Verdicts by name in failure messages.
void PrintTo(Verdict v, std::ostream* out) {
  // Indexed by the enum's value, so the names must keep the order in which Verdict declares its
  // members. A new verdict needs its name here too, or the lookup reads past the array.
  static constexpr const char* kNames[] = {"match", "mismatch", "unsupported", "busy"};
  *out << kNames[static_cast<int>(v)];
}

namespace {

using namespace std::chrono_literals;

// Made once with the system's own tools: the reference argon2 program, mkpasswd and Python's
// crypt module (crypt(3)), not with the code under test.
struct Vector {
  // The whole stored text, the scheme in braces included.
  std::string stored;
  // The password the hash was made from, so that Verify must answer kMatch.
  std::string password;
};
// The first entry must stay the one with exactly the current cost, a 16-byte salt and a 32-byte
// hash: the renewal test expects it, and no other entry, to need no new hash. The third differs
// from that cost just in p=2, and the second costs more. The entry with an empty password needs
// care in tests that shorten the password.
const Vector kVectors[] = {
    {"{ARGON2ID}$argon2id$v=19$m=19456,t=2,p=1$Y29ydmFsZXNhbHQxNmJ5dA$qDdk3beFzoG/"
     "GemUrRsKfgT/i83B4FISCjWX/hPw3+0",
     "correct horse"},
    {"{ARGON2ID}$argon2id$v=19$m=65536,t=3,p=1$Y29ydmFsZXNhbHQxNmJ5dA$"
     "ewfsuoeKMb8x+CyL/vbCRpcjaXRgjxjdysYWuKsx7Og",
     "correct horse"},
    {"{ARGON2ID}$argon2id$v=19$m=19456,t=2,p=2$Y29ydmFsZXNhbHQxNmJ5dA$iL8vn/"
     "9HDpseXKQAAAgMr1u8ZhAbDhemgKypVp4nILM",
     "correct horse"},
    {"{ARGON2I}$argon2i$v=19$m=4096,t=3,p=1$Y29ydmFsZXNhbHQxNmJ5dA$"
     "92tGMdW5NwBQYx3DvNaUvYe6p+7rbwtxrDUN4jQ0Nog",
     "correct horse"},
    {"{ARGON2I}$argon2i$v=19$m=8192,t=2,p=1$dW5pY29kZXNhbHR2YWx1ZQ$"
     "EDusRCXC9eptsBWaI/ul+kbH/Sq1bDfyp76/tOFnGY0",
     "Grüße, 世界"},
    {"{SHA512-CRYPT}$6$mJnu3q9Ovb5JhhAq$4.SlqJWBx.Cx/MTADnI.DvuN2OP6SbWBkdr3WuIzmAK0KkMnTpsRnqDQJ"
     "NRTxTuhgyZSlUlAYy0rkGG.qG74d.",
     "correct horse"},
    {"{SHA512-CRYPT}$6$rounds=10000$uqs20eeWc8ELMk0j$/KVbHQZF8uOPe9eClpLQu84QH6DhYFedf1h7rK3OHn3"
     "pZSqL9I.OzQ//OIq3SLCThjLQui17ugTgdLsnESKpN.",
     "correct horse"},
    {"{SHA512-CRYPT}$6$L.lQHyBRaPHkncJZ$hrwZqVyeQXiev7j9hZyx.tIrxKerTjdIXqwoBj44Plmpee/"
     "wSZqRFn1el7DEJQVkN7ZBKMKHnruQ./BrQpTy/1",
     ""},
    {"{SHA512-CRYPT}$6$gDOq6RGnYqBAnBGp$R2kFq0ZZac60e7DaMgmhIn/"
     "L5DXdOMcuB5CxN4zUw0PntIxx0Ynwy.UYfAj5B/djtGAByjRHblo/dmyIpEan7/",
     "Grüße, 世界"},
    {"{SHA256-CRYPT}$5$nSo.1fnXooCTqm.d$eJrb2pnImNm2JumhfxBB3fYvhISVwz5b1sPTL5Evnd8",
     "correct horse"},
    {"{SHA256-CRYPT}$5$rounds=1000$saltsaltsalt$JF3rrH21h5jPz83Fdlmgpe2orguumnb8a3vAUfrvB78",
     "correct horse"},
    {"{BLF-CRYPT}$2b$05$.oYrQo77gEWr5Ca422Ptuuep24XUmnapTqf7dc3efUxEmF8n3UHhC", "correct horse"},
    {"{BLF-CRYPT}$2a$05$abcdefghijklmnopqrstuuHNbAKRhpaujgo33bRWs.NLUTJO3lOy2", "correct horse"},
    {"{BLF-CRYPT}$2y$05$abcdefghijklmnopqrstuuHNbAKRhpaujgo33bRWs.NLUTJO3lOy2", "correct horse"},
};

// Lowers the letters between the braces and leaves the rest alone, since salt and hash are
// case-sensitive: "{BLF-CRYPT}$2b$..." becomes "{blf-crypt}$2b$...". The loop starts after the
// opening brace and stops at the closing one, so the text must have one.
std::string LowerScheme(std::string stored) {
  for (std::size_t i = 1; stored[i] != '}'; ++i) {
    if (stored[i] >= 'A' && stored[i] <= 'Z') stored[i] = static_cast<char>(stored[i] + 32);
  }
  return stored;
}

// Two hashes of one password are made so that the salts can be compared as well as the form.
TEST(Password, HashesInTheStoredFormDovecotReads) {
  const Hasher hasher;
  const auto a = hasher.Hash("correct horse");
  const auto b = hasher.Hash("correct horse");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  // Unpadded base64 carries 6 bits a character, so the 16-byte salt (128 bits) takes 22 characters
  // and the 32-byte hash (256 bits) takes 43. The match covers the whole string, so padding or a
  // trailing newline would fail it.
  const std::regex form(
      R"(\{ARGON2ID\}\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_NE(*a, *b);  // a fresh salt each time
  EXPECT_FALSE(NeedsRehash(*a));
}

// Round trips through Hash and Verify, with passwords at the edges of what Argon2id takes here:
// empty, not ASCII, with a NUL inside, and 2000 bytes long. The 511-byte limit belongs to the
// crypt(3) schemes and must not show up here.
TEST(Password, VerifiesWhatItHashed) {
  const Hasher hasher;
  // The length 10 is passed explicitly because a string built from the bare literal would end at
  // the NUL and hold just "nul".
  const std::string passwords[] = {"", "correct horse", "Grüße, 世界",
                                   std::string("nul\0inside", 10), std::string(2000, 'x')};
  for (const auto& password : passwords) {
    const auto stored = hasher.Hash(password);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(hasher.Verify(password, *stored), Verdict::kMatch) << password.size();
    // One byte more at the very end must change the verdict. If the password were cut at a NUL or
    // at some length, the longer one would still match.
    EXPECT_EQ(hasher.Verify(password + "!", *stored), Verdict::kMismatch) << password.size();
  }
  const auto stored = hasher.Hash("correct horse");
  ASSERT_TRUE(stored);
  // Near misses: nothing, another case, one letter short, and a trailing space, which must not be
  // trimmed away.
  for (const char* wrong : {"", "Correct horse", "correct hors", "correct horse "}) {
    EXPECT_EQ(hasher.Verify(wrong, *stored), Verdict::kMismatch) << wrong;
  }
}

// Verifies hashes that other programs made, so an error shared by Hash and Verify, which a round
// trip would hide, shows up here. The second check runs the same vector with its scheme in lower
// case.
TEST(Password, VerifiesKnownVectorsOfEachScheme) {
  const Hasher hasher;
  for (const auto& v : kVectors) {
    EXPECT_EQ(hasher.Verify(v.password, v.stored), Verdict::kMatch) << v.stored;
    EXPECT_EQ(hasher.Verify(v.password, LowerScheme(v.stored)), Verdict::kMatch) << v.stored;
    // Dropping the first byte gives a wrong password close to the right one. For the empty
    // password substr(1) would throw std::out_of_range, so "x" stands in.
    const std::string wrong = v.password.empty() ? "x" : v.password.substr(1);
    EXPECT_EQ(hasher.Verify(wrong, v.stored), Verdict::kMismatch) << v.stored;
    // For the vector made from the empty password, "" is the right answer and has been checked
    // above.
    if (!v.password.empty()) {
      EXPECT_EQ(hasher.Verify("", v.stored), Verdict::kMismatch) << v.stored;
    }
  }
}

// The stored hash is well formed, so the verdict has to be kMismatch and not kUnsupported: it is
// the password that does not fit.
TEST(Password, NeverMatchesPasswordsThatCryptCannotHold) {
  const Hasher hasher;
  // A bcrypt hash keeps only the first 72 bytes; the crypt(3) family cannot take a NUL byte or
  // more than 511 bytes at all, so no such password is the one stored.
  const std::string bcrypt =
      "{BLF-CRYPT}$2b$05$.oYrQo77gEWr5Ca422Ptuuep24XUmnapTqf7dc3efUxEmF8n3UHhC";
  // Read as a C string, these 18 bytes end at the NUL and leave "correct horse", which is the
  // password of this very hash. Passing them on unchecked would therefore give a match.
  EXPECT_EQ(hasher.Verify(std::string("correct horse\0tail", 18), bcrypt), Verdict::kMismatch);
  // 13 + 600 = 613 bytes, past the 511 that crypt(3) takes.
  EXPECT_EQ(hasher.Verify("correct horse" + std::string(600, 'x'), bcrypt), Verdict::kMismatch);
}

TEST(Password, RefusesUnknownSchemesAndMalformedHashes) {
  const Hasher hasher;
  // "{ARGON2ID}" is 10 characters long, so substr(10) below leaves the text from "$argon2id$" on,
  // which is then put under the wrong scheme.
  const std::string argon2id = kVectors[0].stored;
  // Many cases are a good hash with one thing changed, so that a single rule of the parser decides
  // each. Those over a bound go by the limits in the header: m=524288 against 65536, t=11 against
  // 4, bcrypt cost 16 against 12, and rounds=6000000 against 100000.
  const std::string cases[] = {
      "",
      "correct horse",
      "{PLAIN}correct horse",
      "{CRYPT}$6$mJnu3q9Ovb5JhhAq$4.SlqJWBx.Cx/MTADnI.DvuN2OP6SbWBkdr3WuIzmAK0KkMnTpsRnqDQJ",
      "{MD5-CRYPT}$1$saltsalt$6hNtRHbF5mPhRgXbSRWK./",
      "{ARGON2ID",
      "{}$argon2id$v=19$m=19456,t=2,p=1$Y29ydmFsZXNhbHQxNmJ5dA$qDdk3beFzoG",
      // A scheme without its prefix, and prefixes that do not fit the scheme.
      "$argon2id$v=19$m=19456,t=2,p=1$Y29ydmFsZXNhbHQxNmJ5dA$qDdk3beFzoG/"
      "GemUrRsKfgT/i83B4FISCjWX/hPw3+0",
      "{ARGON2I}" + argon2id.substr(10),
      "{ARGON2ID}$argon2i$v=19$m=4096,t=3,p=1$Y29ydmFsZXNhbHQxNmJ5dA$"
      "92tGMdW5NwBQYx3DvNaUvYe6p+7rbwtxrDUN4jQ0Nog",
      "{SHA256-CRYPT}$6$mJnu3q9Ovb5JhhAq$4.SlqJWBx.Cx/MTADnI.DvuN2OP6SbWBkdr3WuIzmAK0KkMnTpsRnqDQJ"
      "NRTxTuhgyZSlUlAYy0rkGG.qG74d.",
      "{BLF-CRYPT}$2x$05$abcdefghijklmnopqrstuuHNbAKRhpaujgo33bRWs.NLUTJO3lOy2",
      "{SHA512-CRYPT}",
      "{BLF-CRYPT}",
      // Argon2 fields out of order, missing, with leading zeros, of another version, beyond
      // the cost limits, and with bytes that are not base64.
      "{ARGON2ID}$argon2id$v=19$t=2,m=19456,p=1$Y29ydmFsZXNhbHQxNmJ5dA$qDdk3beFzoG/"
      "GemUrRsKfgT/i83B4FISCjWX/hPw3+0",
      "{ARGON2ID}$argon2id$m=19456,t=2,p=1$Y29ydmFsZXNhbHQxNmJ5dA$qDdk3beFzoG/"
      "GemUrRsKfgT/i83B4FISCjWX/hPw3+0",
      "{ARGON2ID}$argon2id$v=19$m=019456,t=2,p=1$Y29ydmFsZXNhbHQxNmJ5dA$qDdk3beFzoG/"
      "GemUrRsKfgT/i83B4FISCjWX/hPw3+0",
      "{ARGON2ID}$argon2id$v=16$m=19456,t=2,p=1$Y29ydmFsZXNhbHQxNmJ5dA$"
      "1pcR0w0xHAZfD8arJNJItgVSUZNjAQrQZjfMlidZvC4",
      "{ARGON2ID}$argon2id$v=19$m=19456,t=0,p=1$Y29ydmFsZXNhbHQxNmJ5dA$qDdk3beFzoG/"
      "GemUrRsKfgT/i83B4FISCjWX/hPw3+0",
      "{ARGON2ID}$argon2id$v=19$m=19456,t=2,p=0$Y29ydmFsZXNhbHQxNmJ5dA$qDdk3beFzoG/"
      "GemUrRsKfgT/i83B4FISCjWX/hPw3+0",
      "{ARGON2ID}$argon2id$v=19$m=524288,t=2,p=1$Y29ydmFsZXNhbHQxNmJ5dA$qDdk3beFzoG/"
      "GemUrRsKfgT/i83B4FISCjWX/hPw3+0",
      "{ARGON2ID}$argon2id$v=19$m=19456,t=11,p=1$Y29ydmFsZXNhbHQxNmJ5dA$qDdk3beFzoG/"
      "GemUrRsKfgT/i83B4FISCjWX/hPw3+0",
      "{ARGON2ID}$argon2id$v=19$m=99999999999999999999999,t=2,p=1$Y29ydmFsZXNhbHQxNmJ5dA$"
      "qDdk3beFzoG/GemUrRsKfgT/i83B4FISCjWX/hPw3+0",
      "{ARGON2ID}$argon2id$v=19$m=19456,t=2,p=1$Y29ydmFsZXNh!HQxNmJ5dA$qDdk3beFzoG/"
      "GemUrRsKfgT/i83B4FISCjWX/hPw3+0",
      "{ARGON2ID}$argon2id$v=19$m=19456,t=2,p=1$Y29ydmFsZXNhbHQxNmJ5dA==$qDdk3beFzoG/"
      "GemUrRsKfgT/i83B4FISCjWX/hPw3+0",
      "{ARGON2ID}$argon2id$v=19$m=19456,t=2,p=1$Y29ydmFsZXNhbHQxNmJ5dA$qDdk3beFzoG_"
      "GemUrRsKfgT_i83B4FISCjWX_hPw3-0",
      "{ARGON2ID}$argon2id$v=19$m=19456,t=2,p=1$Y29ydmFs$qDdk3beFzoG/"  // 6-byte salt
      "GemUrRsKfgT/i83B4FISCjWX/hPw3+0",
      "{ARGON2ID}$argon2id$v=19$m=19456,t=2,p=1$Y29ydmFsZXNhbHQxNmJ5dA$qDdk3beFzoG",  // 8 bytes
      argon2id + "\n",
      " " + argon2id,
      // crypt(3) texts with a bad cost, too many rounds, a bad character or a wrong length.
      "{BLF-CRYPT}$2b$03$.oYrQo77gEWr5Ca422Ptuuep24XUmnapTqf7dc3efUxEmF8n3UHhC",
      "{BLF-CRYPT}$2b$16$.oYrQo77gEWr5Ca422Ptuuep24XUmnapTqf7dc3efUxEmF8n3UHhC",
      "{BLF-CRYPT}$2b$5$.oYrQo77gEWr5Ca422Ptuuep24XUmnapTqf7dc3efUxEmF8n3UHhC",
      "{BLF-CRYPT}$2b$05$.oYrQo77gEWr5Ca422Ptuuep24XUmnapTqf7dc3efUxEmF8n3UHh!",
      "{SHA512-CRYPT}$6$rounds=6000000$uqs20eeWc8ELMk0j$/KVbHQZF8uOPe9eClpLQu84QH6DhYFedf1h7rK3OHn"
      "3pZSqL9I.OzQ//OIq3SLCThjLQui17ugTgdLsnESKpN.",
      "{SHA512-CRYPT}$6$rounds=$uqs20eeWc8ELMk0j$/KVbHQZF8uOPe9eClpLQu84QH6DhYFedf1h7rK3OHn3pZSqL9"
      "I.OzQ//OIq3SLCThjLQui17ugTgdLsnESKpN.",
      "{SHA512-CRYPT}$6$toolongsaltvalue17$4.SlqJWBx.Cx/MTADnI.DvuN2OP6SbWBkdr3WuIzmAK0KkMnTpsRnqD"
      "QJNRTxTuhgyZSlUlAYy0rkGG.qG74d.",
      "{SHA512-CRYPT}$6$mJnu3q9Ovb5JhhAq$4.SlqJWBx.Cx/MTADnI.DvuN2OP6SbWBkdr3WuIzmAK0KkMnTpsRnqDQJ"
      "NRTxTuhgyZSlUlAYy0rkGG.qG74d.x",
      "{SHA256-CRYPT}$5$nSo.1fnXooCTqm.d$eJrb2pnImNm2JumhfxBB3fYvhISVwz5b1sPTL5Evnd8$",
  };
  for (const auto& stored : cases) {
    // "correct horse" is the password of the vectors these texts were derived from, so a parser
    // that overlooked the change could answer kMatch. It also equals one of the stored texts,
    // which must not be compared as plain text.
    EXPECT_EQ(hasher.Verify("correct horse", stored), Verdict::kUnsupported) << stored;
    EXPECT_TRUE(NeedsRehash(stored)) << stored;
  }
}

// Tries each proper prefix of each vector, from the empty string to the text short of one
// character, with the right password. The full text is left out, as it would match.
TEST(Password, NeverMatchesATruncatedHash) {
  const Hasher hasher;
  for (const auto& v : kVectors) {
    const bool argon2 = v.stored.starts_with("{ARGON2");
    for (std::size_t n = 0; n < v.stored.size(); ++n) {
      const std::string cut = v.stored.substr(0, n);
      const Verdict verdict = hasher.Verify(v.password, cut);
      // An Argon2 hash of 16 or more bytes may be cut to a shorter but still valid length.
      if (argon2) {
        // A cut that leaves whole bytes, such as 22 of the 43 characters, may parse as a shorter
        // hash. It still cannot match, because Argon2 mixes the output length into its
        // computation, so a 16-byte result is not the start of the 32-byte one.
        EXPECT_NE(verdict, Verdict::kMatch) << cut;
      } else {
        // The hash part of a crypt(3) text has a fixed length for its scheme, so a shorter one is
        // refused before any computing.
        EXPECT_EQ(verdict, Verdict::kUnsupported) << cut;
      }
    }
  }
}

// The current cost has to be met exactly, not just reached: a costlier hash is to be renewed like
// a cheaper one, and so is one with other lanes or another salt length.
TEST(Password, TellsWhichHashesToRenew) {
  const Hasher hasher;
  const auto fresh = hasher.Hash("pw");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(NeedsRehash(*fresh));
  EXPECT_FALSE(NeedsRehash(LowerScheme(*fresh)));
  EXPECT_FALSE(NeedsRehash(kVectors[0].stored));
  // Starts at 1 because the first vector has the current cost and was checked above.
  for (std::size_t i = 1; i < std::size(kVectors); ++i) {
    EXPECT_TRUE(NeedsRehash(kVectors[i].stored)) << kVectors[i].stored;
  }
  // The current cost with a salt shorter than the 16 bytes of a fresh hash.
  EXPECT_TRUE(
      NeedsRehash("{ARGON2ID}$argon2id$v=19$m=19456,t=2,p=1$Y29ydmFsZXNh$qDdk3beFzoG/"
                  "GemUrRsKfgT/i83B4FISCjWX/hPw3+0"));
}

// A mismatch alone would not show that any work is done, so the second half takes the limiter's
// single slot and expects kBusy, which a shortcut answer would not give.
TEST(Password, DummyVerificationNeverMatchesAndDoesTheWork) {
  auto limiter = std::make_shared<Limiter>(1, 0ms);
  const Hasher hasher(limiter);
  for (const char* password : {"", "correct horse", "anything"}) {
    EXPECT_EQ(hasher.VerifyDummy(password), Verdict::kMismatch) << password;
  }
  // The slot stays taken for as long as this object lives, here to the end of the test.
  const auto held = limiter->Acquire();
  ASSERT_TRUE(held);
  EXPECT_EQ(hasher.VerifyDummy("correct horse"), Verdict::kBusy);
}

// With one slot and a wait of 0 ms, a call that finds the slot taken fails at once, so the busy
// path is tested without any delay.
TEST(Password, WaitsForASlotAndThenReportsBusyWithoutSecrets) {
  auto limiter = std::make_shared<Limiter>(1, 0ms);
  const Hasher hasher(limiter);
  {
    // The inner block ends the life of this slot, so that the calls after it find the slot free
    // again.
    const auto held = limiter->Acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(hasher.Verify(kVectors[0].password, kVectors[0].stored), Verdict::kBusy);
    // A value that is no hash at all is told as such without waiting for a slot.
    EXPECT_EQ(hasher.Verify("correct horse", "{PLAIN}correct horse"), Verdict::kUnsupported);
    const auto hashed = hasher.Hash("correct horse");
    ASSERT_FALSE(hashed);
    // The whole message is compared, which also shows that the password is not in it. The 0 ms is
    // the wait given to the limiter above.
    EXPECT_EQ(hashed.error().message(), "hash password: every hashing slot stayed busy for 0 ms");
    EXPECT_EQ(hashed.error().code(), std::errc::device_or_resource_busy);
  }
  // The same calls that were turned away now succeed, so a busy answer leaves nothing behind.
  EXPECT_EQ(hasher.Verify(kVectors[0].password, kVectors[0].stored), Verdict::kMatch);
  EXPECT_TRUE(hasher.Hash("correct horse"));
}

// Fills the bulk share and then shows both sides of the rule: further bulk work is refused
// although slots are free, and interactive work still gets in.
TEST(Password, BulkHashesLeaveSlotsForSignInsAndSingleHashes) {
  auto limiter = std::make_shared<Limiter>(kDefaultHashSlots, 0ms);
  const Hasher hasher(limiter);
  // An import's hashes hold every slot they may have.
  std::vector<Limiter::Slot> bulk;
  // Half of the 4 default slots is 2. The vector keeps them taken until the test ends.
  for (std::size_t i = 0; i < kDefaultHashSlots / 2; ++i) {
    bulk.push_back(limiter->Acquire(Limiter::Work::kBulk));
    ASSERT_TRUE(bulk.back());
  }
  // Two of the four slots are free at this point, so the refusal comes from the bulk limit and not
  // from a full limiter.
  const auto more_bulk = hasher.Hash("correct horse", Limiter::Work::kBulk);
  ASSERT_FALSE(more_bulk);
  EXPECT_EQ(more_bulk.error().code(), std::errc::device_or_resource_busy);
  // With no wait at all, a sign-in and a single hash still get their slots.
  EXPECT_EQ(hasher.Verify(kVectors[0].password, kVectors[0].stored), Verdict::kMatch);
  // Without a second argument Hash counts as interactive work, which may use the half that bulk
  // work cannot.
  EXPECT_TRUE(hasher.Hash("correct horse"));
}

// Sixteen threads share one Hasher and two slots, so up to fourteen have to queue. The wait of 60
// s is long enough that none should give up with kBusy.
TEST(Password, ServesManyThreadsThroughFewSlots) {
  const Hasher hasher(std::make_shared<Limiter>(2, 60s));
  // Sized before the threads start and not resized after, so each thread can write its own element
  // without a lock.
  std::vector<Verdict> verdicts(16);
  {
    // The jthreads join when this block ends, so the verdicts are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
      threads.emplace_back([&, i] {
        // There are 14 vectors, so threads 14 and 15 start again at vectors 0 and 1.
        const auto& v = kVectors[i % std::size(kVectors)];
        // Odd threads add a "?" and must get a mismatch. Mixing right and wrong passwords would
        // reveal a result that reached the wrong thread.
        verdicts[i] = hasher.Verify(i % 2 == 0 ? v.password : v.password + "?", v.stored);
      });
    }
  }
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    EXPECT_EQ(verdicts[i], i % 2 == 0 ? Verdict::kMatch : Verdict::kMismatch) << i;
  }
}

// Hashes made here of "correct horse" with libsodium and crypt(3), at a cost given.
std::string MadeArgon2(bool id, std::uint64_t memory_kib, std::uint64_t passes) {
  // sodium_init returns 1 when the library is already set up, so just a negative value is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  char out[crypto_pwhash_STRBYTES];
  // libsodium takes the memory in bytes, hence the factor 1024, and 13 is the length of "correct
  // horse". A nonzero result, such as when the memory cannot be had, leaves no usable text in out.
  if (crypto_pwhash_str_alg(out, "correct horse", 13, passes, memory_kib * 1024,
                            id ? crypto_pwhash_ALG_ARGON2ID13 : crypto_pwhash_ALG_ARGON2I13) != 0) {
    throw std::runtime_error("crypto_pwhash_str_alg failed");
  }
  // libsodium's text begins at "$argon2id$" or "$argon2i$", so the scheme in braces is put in
  // front.
  return (id ? "{ARGON2ID}" : "{ARGON2I}") + std::string(out);
}

// The setting holds the prefix, cost and salt, as in "$6$rounds=100000$saltsalt", and crypt(3)
// returns it with the hash appended.
std::string MadeCrypt(const std::string& scheme, const std::string& setting) {
  const auto data = std::make_unique<crypt_data>();  // 32 KiB: not for the stack
  const char* out = crypt_rn("correct horse", setting.c_str(), data.get(), sizeof *data);
  // A failure may come back as a null pointer or as a text starting with "*", which no real hash
  // does.
  if (out == nullptr || out[0] == '*') throw std::runtime_error("crypt_rn failed: " + setting);
  // The result of crypt_rn lies inside data, so it is copied into the returned string before data
  // is freed.
  return "{" + scheme + "}" + out;
}

// `stored` with the first `from` replaced by `to` (a cost changed in the text, never checked).
std::string Edited(std::string stored, const std::string& from, const std::string& to) {
  return stored.replace(stored.find(from), from.size(), to);
}

// Takes each cost at its bound and one step past it. Hashes within the bounds are really verified,
// while those past them must be refused from their text, with the reason spelled out.
TEST(Password, TakesHashesUpToTheCostBoundsAndRefusesThemPast) {
  const std::string at_argon2 = MadeArgon2(true, kMaxArgon2MemoryKiB, kMaxArgon2Passes);
  const std::string at_sha512 = MadeCrypt("SHA512-CRYPT", "$6$rounds=100000$saltsalt");
  // Where both memory and passes are too high, as with m=262144,t=10, the memory is the one
  // reported. The value 4294967296 is 2^32 and does not fit in 32 bits, so it counts as malformed
  // and not as over the bound.
  const struct {
    std::string stored;
    std::string why;  // empty: within the bounds
  } cases[] = {
      {at_argon2, ""},
      {MadeArgon2(true, 65536, 3), ""},  // Dovecot's own default
      {MadeArgon2(false, 8192, kMaxArgon2Passes), ""},
      {MadeCrypt("BLF-CRYPT", "$2b$12$abcdefghijklmnopqrstuu"), ""},
      {at_sha512, ""},
      {MadeCrypt("SHA256-CRYPT", "$5$rounds=100000$saltsalt"), ""},
      {MadeArgon2(true, kMaxArgon2MemoryKiB + 1, 1),
       "its Argon2 memory m=65537 KiB is above the bound of 65536 KiB"},
      {MadeArgon2(true, 8192, kMaxArgon2Passes + 1),
       "its Argon2 passes t=5 are above the bound of 4"},
      {MadeArgon2(false, 8192, kMaxArgon2Passes + 1),
       "its Argon2 passes t=5 are above the bound of 4"},
      {MadeCrypt("BLF-CRYPT", "$2b$13$abcdefghijklmnopqrstuu"),
       "its bcrypt cost 13 is above the bound of 12"},
      {MadeCrypt("SHA512-CRYPT", "$6$rounds=100001$saltsalt"),
       "its SHA-crypt rounds=100001 are above the bound of 100000"},
      {MadeCrypt("SHA256-CRYPT", "$5$rounds=100001$saltsalt"),
       "its SHA-crypt rounds=100001 are above the bound of 100000"},
      // The costs an import was once given (1.3 to 2 s and 263 MiB a check).
      {Edited(at_argon2, "m=65536,t=4", "m=262144,t=10"),
       "its Argon2 memory m=262144 KiB is above the bound of 65536 KiB"},
      {Edited(at_sha512, "rounds=100000", "rounds=5000000"),
       "its SHA-crypt rounds=5000000 are above the bound of 100000"},
      {Edited(at_argon2, "m=65536", "m=4294967296"), "it is truncated or malformed"},
  };
  const Hasher hasher;
  auto limiter = std::make_shared<Limiter>(1, 0ms);
  // This second Hasher has its single slot taken below, so any attempt to compute through it would
  // show as kBusy.
  const Hasher busy(limiter);
  const auto held = limiter->Acquire();
  for (const auto& c : cases) {
    const auto checked = CheckStoredHash(c.stored);
    EXPECT_EQ(IsStoredHash(c.stored), c.why.empty()) << c.stored;
    // Success is turned into the empty string, so one comparison covers both the accepted and the
    // refused cases.
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.why) << c.stored;
    if (c.why.empty()) {
      EXPECT_EQ(hasher.Verify("correct horse", c.stored), Verdict::kMatch) << c.stored;
      EXPECT_EQ(hasher.Verify("correct horsf", c.stored), Verdict::kMismatch) << c.stored;
    } else {
      // Refused without computing: not even a slot is asked for.
      EXPECT_EQ(busy.Verify("correct horse", c.stored), Verdict::kUnsupported) << c.stored;
      EXPECT_TRUE(NeedsRehash(c.stored)) << c.stored;
      // The part from the last "$" on is the hash itself, which the reason must not repeat.
      EXPECT_EQ(c.why.find(c.stored.substr(c.stored.rfind('$'))), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace corvale::auth

namespace corvale::auth {
namespace {

// Covers the functions that judge a stored text by its form alone, and the difference between a
// broken hash, which still names its scheme, and a text that is no hash at all.
TEST(IsStoredHash, TellsAHashFromAnythingElseWithoutComputing) {
  Hasher hasher;
  const std::string argon = *hasher.Hash("x");
  EXPECT_TRUE(IsStoredHash(argon));
  EXPECT_TRUE(
      IsStoredHash("{SHA512-CRYPT}$6$saltsalt$sCQNb0n0eItJPFL06KtUypdT1zy.VMlT/"
                   "MZwElDru6Byiq4ssjsNMg6ll831lj9pOHtIwYhpn7fE2Y8VxuEET."));
  EXPECT_TRUE(
      IsStoredHash("{blf-crypt}$2b$05$abcdefghijklmnopqrstuuwCOGMJGvW9mUhylOie71ybcMVUf/jdO"));
  // The hash cut by two characters: cut by one, it is a well-formed 31-byte hash whenever the
  // last character left happens to end in four zero bits (one time in sixteen).
  for (const std::string& not_one :
       {std::string("plain-password"), std::string("{ARGON2ID}"), argon.substr(0, argon.size() - 2),
        std::string("{MD5}$1$x$y"), std::string("$6$saltsalt$abc")}) {
    // These fail for different reasons: no scheme, a scheme with nothing after it, a cut hash, an
    // unknown scheme, and a crypt(3) text without its scheme in braces.
    EXPECT_FALSE(IsStoredHash(not_one)) << not_one;
  }
  // A cut hash still names its scheme, so an import can refuse it rather than take it as text.
  EXPECT_TRUE(NamesStoredScheme(argon.substr(0, argon.size() - 1)));
  // What follows the scheme does not matter here, nor does the case of its letters.
  EXPECT_TRUE(NamesStoredScheme("{blf-crypt}$2b$"));
  EXPECT_FALSE(NamesStoredScheme("{MD5}$1$x$y"));
  EXPECT_FALSE(NamesStoredScheme("plain-password"));
  EXPECT_TRUE(CheckStoredHash(argon));
  // Two characters fewer leave 41 of 43. That is one more than a multiple of four, a length no
  // base64 text can have, so the result does not depend on the random salt.
  EXPECT_EQ(CheckStoredHash(argon.substr(0, argon.size() - 2)).error().message(),
            "it is truncated or malformed");
  // An unknown scheme gets its own reason, so it can be told from a damaged hash of a known one.
  EXPECT_EQ(CheckStoredHash("{MD5}$1$x$y").error().message(), "it names no known scheme");
}

}  // namespace
}  // namespace corvale::auth
