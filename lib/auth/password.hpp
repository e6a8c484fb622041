// Passwords of administrator accounts and mailboxes, stored the way Dovecot reads them: a scheme
// in braces and that scheme's own text. New hashes are Argon2id; hashes of the crypt(3) family
// imported from elsewhere still verify, and NeedsRehash tells a caller when to store a fresh
// hash after a successful sign-in. No password or hash ever appears in an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "lib/auth/limiter.hpp"
#include "lib/base/error.hpp"

namespace corvale::auth {

// The Argon2id cost of every new hash: 19 MiB and 2 passes, one lane (the OWASP minimum for
// Argon2id), about 22 ms on one core of the development machine. With kDefaultHashSlots
// computations at a time, hashes of this cost need at most 4 x 19 MiB however many sign-ins
// arrive at once (an imported hash of a higher cost takes what it names, within the limits below).
inline constexpr std::uint32_t kArgon2MemoryKiB = 19456;
inline constexpr std::uint32_t kArgon2Passes = 2;

// Stored hashes that would cost more than this to check are not checked (kUnsupported) nor taken
// in: Argon2 above 64 MiB or 4 passes (Dovecot's own default, m=65536,t=3, is within), bcrypt
// above cost 12, SHA-crypt above 100,000 rounds. A check at the bound takes about 0.17 s and
// 64 MiB (Argon2), 0.25 s (bcrypt) or 0.05 s (SHA-crypt) of one core of the development
// machine, so that a hash brought in from elsewhere cannot make each sign-in against it (here,
// and Dovecot's at every IMAP or SMTP login) cost seconds and hundreds of MiB.
inline constexpr std::uint32_t kMaxArgon2MemoryKiB = 64 * 1024;
inline constexpr std::uint32_t kMaxArgon2Passes = 4;
inline constexpr int kMaxBcryptCost = 12;
inline constexpr std::uint64_t kMaxShaCryptRounds = 100'000;

// Computations at once, of which bulk work (an import's hashes) holds at most half: two are
// always there for sign-ins and single changes.
inline constexpr std::size_t kDefaultHashSlots = 4;
inline constexpr std::chrono::milliseconds kDefaultHashWait{5000};

// What checking a password against a stored hash found.
enum class Verdict {
  kMatch,        // the password is the one the hash was made from
  kMismatch,     // it is not
  kUnsupported,  // the stored value has no scheme, an unknown one, or is not that scheme's text
                 // (truncated, garbled, or over the cost limits above): it never verifies, and
                 // the caller may log "unsupported hash" (without the value)
  kBusy,         // every slot stayed taken for the limiter's longest wait: nothing was checked
};

// Hasher: makes and checks password hashes, at most a limiter's number at once. Thread-safe:
// one Hasher serves every thread of the process.
class Hasher {
 public:
  // A hasher with its own limiter of kDefaultHashSlots slots and kDefaultHashWait.
  Hasher();
  // A hasher whose computations take slots of `limiter` (shared, so several hashers or other
  // heavy work may count against one limit).
  explicit Hasher(std::shared_ptr<Limiter> limiter);

  // The stored form of a new Argon2id hash of `password` (any bytes, the empty password too;
  // policy on length and content is the caller's) with a fresh random salt:
  // "{ARGON2ID}$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>". `work` says whose it is: someone's
  // waiting for it (a sign-in, a single create), or one of many (an import), which takes at most
  // the limiter's bulk_slots() and leaves the others their half. Fails with "hash password:
  // ..." when no slot freed up in time (error code std::errc::device_or_resource_busy) or the
  // memory could not be had (std::errc::not_enough_memory).
  std::expected<std::string, base::Error> Hash(
      std::string_view password, Limiter::Work work = Limiter::Work::kInteractive) const;

  // Checks `password` against `stored`, which reads "{SCHEME}text" with SCHEME, in any case, one
  // of ARGON2ID and ARGON2I ("$argon2id$..." / "$argon2i$...", version 19), BLF-CRYPT ("$2y$",
  // "$2b$" or "$2a$"), SHA512-CRYPT ("$6$") and SHA256-CRYPT ("$5$"). The final comparison takes
  // the same time whichever byte differs. Every check of a well-formed value, whatever its
  // scheme, takes a slot of the limiter as interactive work; an unsupported one is told at once. A
  // password containing a NUL byte or longer than 511 bytes never matches a crypt(3) hash, which
  // cannot hold one.
  Verdict Verify(std::string_view password, std::string_view stored) const;

  // Does the work of Verify against an Argon2id hash of the current cost that matches no
  // password, for a sign-in whose username does not exist, so that it takes as long as one that
  // does. kMismatch, or kBusy as Verify would.
  Verdict VerifyDummy(std::string_view password) const;

  const Limiter& limiter() const { return *limiter_; }

 private:
  std::shared_ptr<Limiter> limiter_;
  std::string dummy_;
};

// Whether `stored` is a hash that Verify can check (a known scheme, well formed, within the cost
// limits), told without computing anything: for imports that bring hashes made elsewhere.
bool IsStoredHash(std::string_view stored);
// The same as an error that says why not, for the person who brought the hash: "it is truncated
// or malformed", "its Argon2 memory m=262144 KiB is above the bound of 65536 KiB" (likewise
// "its Argon2 passes t=...", "its bcrypt cost ...", "its SHA-crypt rounds=..."), or "it names no
// known scheme". Never holds the hash itself.
std::expected<void, base::Error> CheckStoredHash(std::string_view stored);
// Whether `stored` starts with a known "{SCHEME}" ("{ARGON2ID}", "{BLF-CRYPT}", ...): a text that
// does and is no IsStoredHash is a broken hash rather than a password.
bool NamesStoredScheme(std::string_view stored);

// True unless `stored` is an Argon2id hash with exactly the current cost (kArgon2MemoryKiB,
// kArgon2Passes, one lane, 16-byte salt, 32-byte hash): a successful sign-in against such a hash
// should store Hash(password) in its place. True for anything unsupported, too.
bool NeedsRehash(std::string_view stored);

}  // namespace corvale::auth
