/*
 * Stored passwords have the form "{SCHEME}text", and this code makes new ones with Argon2id and
 * checks five schemes. Verify splits off the scheme, parses the text strictly and compares its
 * cost with fixed bounds, and only then takes a limiter slot and runs libsodium or crypt(3). The
 * functions that merely judge a stored hash use the same split and parsing, so they agree with
 * Verify about what can be checked. Hash and Verify both hold their slot until they return, which
 * keeps the whole computation inside the limit.
 */
#include "lib/auth/password.hpp"

#include <crypt.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <vector>

#include "lib/auth/sodium.hpp"

namespace corvale::auth {

namespace {

enum class Scheme { kArgon2id, kArgon2i, kBlfCrypt, kSha512Crypt, kSha256Crypt };

// `text` is a view into the caller's stored string and must not outlive it.
struct Stored {
  Scheme scheme;
  std::string_view text;  // what follows the braces
};

// Handles ASCII only, so the result does not depend on the locale.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The scheme and text of `stored`, or nothing without a known "{SCHEME}" in front.
std::optional<Stored> SplitScheme(std::string_view stored) {
  // The names must be in capitals, because only the name from the input goes through Upper.
  static constexpr std::pair<std::string_view, Scheme> kSchemes[] = {
      {"ARGON2ID", Scheme::kArgon2id},        {"ARGON2I", Scheme::kArgon2i},
      {"BLF-CRYPT", Scheme::kBlfCrypt},       {"SHA512-CRYPT", Scheme::kSha512Crypt},
      {"SHA256-CRYPT", Scheme::kSha256Crypt},
  };
  if (!stored.starts_with('{')) return std::nullopt;
  const auto close = stored.find('}');
  if (close == std::string_view::npos) return std::nullopt;
  const auto name = stored.substr(1, close - 1);
  for (const auto& [known, scheme] : kSchemes) {
    // The whole name has to match, so "{argon2id}" is accepted and cannot be taken for its prefix
    // ARGON2I.
    if (std::ranges::equal(name, known, [](char a, char b) { return Upper(a) == b; })) {
      return Stored{scheme, stored.substr(close + 1)};
    }
  }
  return std::nullopt;
}

// Reads a decimal number without sign or leading zero (up to `max`) from the front of `text`.
std::optional<std::uint64_t> TakeNumber(std::string_view& text, std::uint64_t max) {
  std::size_t n = 0;
  std::uint64_t value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text[n] - '0');
    // Tested after every digit, so the value stays near `max` and the 64-bit arithmetic cannot
    // wrap for the limits used here, however long the run of digits.
    if (value > max) return std::nullopt;
    ++n;
  }
  // "0" passes, but "" and "012" do not. `text` is shortened only on success.
  if (n == 0 || (n > 1 && text[0] == '0')) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

// Leaves `text` untouched when the prefix is absent, so callers can try one prefix after another.
bool Take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The sizes count bytes after base64 decoding, not characters.
struct Argon2 {
  std::uint64_t memory_kib, passes, lanes;
  std::size_t salt_bytes, hash_bytes;
};

// The parameters of "$argon2id$v=19$m=M,t=T,p=P$salt$hash" (or "$argon2i$..."), or nothing when
// `text` is not exactly that, within Argon2's own limits. The cost is not bounded here.
std::optional<Argon2> ParseArgon2(std::string_view text, Scheme scheme) {
  if (!Take(text, scheme == Scheme::kArgon2id ? "$argon2id$v=19$m=" : "$argon2i$v=19$m=")) {
    return std::nullopt;
  }
  // The fields are consumed strictly in the order m, t, p, so a text with the same parameters in
  // another order is rejected.
  const auto m = TakeNumber(text, UINT32_MAX);
  if (!m || !Take(text, ",t=")) return std::nullopt;
  const auto t = TakeNumber(text, UINT32_MAX);
  if (!t || !Take(text, ",p=")) return std::nullopt;
  const auto p = TakeNumber(text, 255);
  if (!p || !Take(text, "$")) return std::nullopt;
  const auto dollar = text.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  const auto salt = detail::Base64NoPaddingSize(text.substr(0, dollar));
  const auto hash = detail::Base64NoPaddingSize(text.substr(dollar + 1));
  if (!salt || !hash) return std::nullopt;
  const Argon2 a{*m, *t, *p, *salt, *hash};
  // Argon2 needs at least 8 KiB for each lane: p=1 requires m=8 or more, p=4 requires m=32.
  if (a.passes < 1 || a.lanes < 1 || a.memory_kib < 8 * a.lanes || a.salt_bytes < 8 ||
      a.salt_bytes > 64 || a.hash_bytes < 16 || a.hash_bytes > 64) {
    return std::nullopt;
  }
  return a;
}

bool IsCryptChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

bool AllCryptChars(std::string_view text) { return std::ranges::all_of(text, IsCryptChar); }

// The cost of "$2y$NN$" (or 2b, 2a) and 53 characters of salt and hash, NN from 04 to 31; nothing
// when `text` is not that.
std::optional<int> ParseBcrypt(std::string_view text) {
  // The chain stops at the first prefix that matches, with `text` already moved past it; nothing
  // is returned only when all three fail.
  if (!Take(text, "$2y$") && !Take(text, "$2b$") && !Take(text, "$2a$")) return std::nullopt;
  // What remains must be two cost digits, a "$" and 53 characters, 56 in all. The size is tested
  // first so that the indexing below stays in range.
  if (text.size() != 2 + 1 + 53 || text[2] != '$') return std::nullopt;
  if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return std::nullopt;
  const int cost = (text[0] - '0') * 10 + (text[1] - '0');
  if (cost < 4 || cost > 31 || !AllCryptChars(text.substr(3))) return std::nullopt;
  return cost;
}

// The rounds of "$6$[rounds=N$]salt$hash" ("$5$" for SHA-256; 5,000 when not given, as crypt(3)
// takes it) with a salt of at most 16 characters and a hash of 86 (43) characters; nothing when
// `text` is not that.
std::optional<std::uint64_t> ParseShaCrypt(std::string_view text, Scheme scheme) {
  const bool sha512 = scheme == Scheme::kSha512Crypt;
  if (!Take(text, sha512 ? "$6$" : "$5$")) return std::nullopt;
  // Kept when the text names no rounds, so that the cost bound is still applied to the count
  // crypt(3) will use.
  std::uint64_t rounds = 5000;
  if (Take(text, "rounds=")) {
    const auto given = TakeNumber(text, 999'999'999);
    if (!given || !Take(text, "$")) return std::nullopt;
    rounds = *given;
  }
  const auto dollar = text.find('$');
  // The position of the "$" is the length of the salt, so 16 is the last one allowed. An empty
  // salt passes.
  if (dollar == std::string_view::npos || dollar > 16) return std::nullopt;
  const auto salt = text.substr(0, dollar);
  const auto hash = text.substr(dollar + 1);
  if (!AllCryptChars(salt) || hash.size() != (sha512 ? 86u : 43u) || !AllCryptChars(hash)) {
    return std::nullopt;
  }
  return rounds;
}

// Nothing when Verify checks `s`; otherwise why it does not: its text is no hash of its scheme,
// or checking it would cost more than the bounds allow.
std::optional<std::string> Unchecked(const Stored& s) {
  // In each case, leaving by `break` means the text did not parse and leads to the message at the
  // end; returning nullopt means the hash can be checked.
  switch (s.scheme) {
    case Scheme::kArgon2id:
    case Scheme::kArgon2i: {
      const auto a = ParseArgon2(s.text, s.scheme);
      if (!a) break;
      // The parameters come from the stored text and decide what a check costs, so they are
      // compared with the bounds before any hashing starts.
      if (a->memory_kib > kMaxArgon2MemoryKiB) {
        return "its Argon2 memory m=" + std::to_string(a->memory_kib) +
               " KiB is above the bound of " + std::to_string(kMaxArgon2MemoryKiB) + " KiB";
      }
      if (a->passes > kMaxArgon2Passes) {
        return "its Argon2 passes t=" + std::to_string(a->passes) + " are above the bound of " +
               std::to_string(kMaxArgon2Passes);
      }
      return std::nullopt;
    }
    case Scheme::kBlfCrypt: {
      const auto cost = ParseBcrypt(s.text);
      if (!cost) break;
      if (*cost > kMaxBcryptCost) {
        return "its bcrypt cost " + std::to_string(*cost) + " is above the bound of " +
               std::to_string(kMaxBcryptCost);
      }
      return std::nullopt;
    }
    case Scheme::kSha512Crypt:
    case Scheme::kSha256Crypt: {
      const auto rounds = ParseShaCrypt(s.text, s.scheme);
      if (!rounds) break;
      if (*rounds > kMaxShaCryptRounds) {
        return "its SHA-crypt rounds=" + std::to_string(*rounds) + " are above the bound of " +
               std::to_string(kMaxShaCryptRounds);
      }
      return std::nullopt;
    }
  }
  return "it is truncated or malformed";
}

// A copy of a password, wiped when it goes away.
class SecretCopy {
 public:
  explicit SecretCopy(std::string_view text) : bytes_(text.begin(), text.end()) {
    bytes_.push_back('\0');
  }
  ~SecretCopy() { sodium_memzero(bytes_.data(), bytes_.size()); }
  SecretCopy(const SecretCopy&) = delete;
  SecretCopy& operator=(const SecretCopy&) = delete;
  const char* c_str() const { return bytes_.data(); }

 private:
  std::vector<char> bytes_;
};

Verdict CheckCrypt(std::string_view password, std::string_view text) {
  // crypt(3) reads a C string, so a password with a NUL inside would be cut there: "abc", NUL, "x"
  // would match the hash of "abc". Such a password and one too long for crypt(3) are answered as a
  // mismatch without hashing.
  if (password.size() >= CRYPT_MAX_PASSPHRASE_SIZE ||
      password.find('\0') != std::string_view::npos) {
    return Verdict::kMismatch;
  }
  const SecretCopy phrase(password);
  const std::string setting(text);
  // The work area holds the password and intermediate state: on the heap (it is 32 KiB), zeroed
  // before use as crypt_rn asks, wiped after.
  auto data = std::make_unique<crypt_data>();
  // The whole stored text serves as the setting: crypt_rn takes method, cost and salt from its
  // front and returns a full string of the same form, ready to compare.
  const char* result = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof *data);
  Verdict verdict = Verdict::kUnsupported;
  // A null result or one starting with "*" means crypt(3) could not compute the hash, and the
  // verdict stays kUnsupported.
  if (result != nullptr && result[0] != '*') {
    const std::string_view computed(result);
    // The sizes are compared first because sodium_memcmp reads the same number of bytes from both
    // sides. Its time does not depend on where they differ.
    verdict = computed.size() == text.size() &&
                      sodium_memcmp(computed.data(), text.data(), text.size()) == 0
                  ? Verdict::kMatch
                  : Verdict::kMismatch;
  }
  // `result` points into this work area, so the comparison has to be finished before the wipe.
  sodium_memzero(data.get(), sizeof *data);
  return verdict;
}

Verdict CheckArgon2(std::string_view password, std::string_view text, Scheme scheme) {
  // The libsodium calls expect a NUL-terminated string, which a string_view does not promise.
  const std::string encoded(text);
  const int result =
      scheme == Scheme::kArgon2id
          ? crypto_pwhash_argon2id_str_verify(encoded.c_str(), password.data(), password.size())
          : crypto_pwhash_argon2i_str_verify(encoded.c_str(), password.data(), password.size());
  return result == 0 ? Verdict::kMatch : Verdict::kMismatch;
}

}  // namespace

// Each Hasher made this way has a limiter of its own; pass one Limiter to several Hashers to bound
// them together.
Hasher::Hasher() : Hasher(std::make_shared<Limiter>(kDefaultHashSlots, kDefaultHashWait)) {}

Hasher::Hasher(std::shared_ptr<Limiter> limiter) : limiter_(std::move(limiter)) {
  detail::StartSodium();
  // A random salt and a random "hash": checking a password against it costs exactly what
  // checking against a real hash of the current cost does, and no password can match it.
  std::array<unsigned char, crypto_pwhash_SALTBYTES> salt;
  std::array<unsigned char, 32> hash;
  randombytes_buf(salt.data(), salt.size());
  randombytes_buf(hash.data(), hash.size());
  // This text has to pass ParseArgon2 and the cost bounds; otherwise Verify would return
  // kUnsupported at once and the dummy check would cost nothing.
  dummy_ = "{ARGON2ID}$argon2id$v=19$m=" + std::to_string(kArgon2MemoryKiB) +
           ",t=" + std::to_string(kArgon2Passes) + ",p=1$" + detail::Base64NoPadding(salt) + "$" +
           detail::Base64NoPadding(hash);
}

std::expected<std::string, base::Error> Hasher::Hash(std::string_view password,
                                                     Limiter::Work work) const {
  // Held to the end of the function, so the slot covers the memory-heavy call below.
  const auto slot = limiter_->Acquire(work);
  if (!slot) {
    return std::unexpected(base::Error("hash password: every hashing slot stayed busy for " +
                                           std::to_string(limiter_->max_wait().count()) + " ms",
                                       std::make_error_code(std::errc::device_or_resource_busy)));
  }
  char out[crypto_pwhash_STRBYTES];
  // libsodium takes the memory limit in bytes, hence the factor of 1024. It picks a fresh salt on
  // each call, so hashing one password twice gives different texts.
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kArgon2Passes,
                            std::size_t{kArgon2MemoryKiB} * 1024,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::unexpected(base::Error("hash password: not enough memory",
                                       std::make_error_code(std::errc::not_enough_memory)));
  }
  return "{ARGON2ID}" + std::string(out);
}

Verdict Hasher::Verify(std::string_view password, std::string_view stored) const {
  const auto split = SplitScheme(stored);
  // Unchecked returns a reason, so a value here means refusal. Deciding this before Acquire means
  // that a malformed or too costly hash neither waits for a slot nor uses one.
  if (!split || Unchecked(*split)) return Verdict::kUnsupported;
  const auto slot = limiter_->Acquire();
  if (!slot) return Verdict::kBusy;
  switch (split->scheme) {
    case Scheme::kArgon2id:
    case Scheme::kArgon2i:
      return CheckArgon2(password, split->text, split->scheme);
    case Scheme::kBlfCrypt:
    case Scheme::kSha512Crypt:
    case Scheme::kSha256Crypt:
      return CheckCrypt(password, split->text);
  }
  return Verdict::kUnsupported;
}

Verdict Hasher::VerifyDummy(std::string_view password) const {
  const Verdict v = Verify(password, dummy_);
  // kBusy is passed on, so an overloaded limiter looks the same here as in a real check. Every
  // other verdict becomes a mismatch.
  return v == Verdict::kBusy ? Verdict::kBusy : Verdict::kMismatch;
}

bool IsStoredHash(std::string_view stored) {
  const auto split = SplitScheme(stored);
  return split && !Unchecked(*split);
}

std::expected<void, base::Error> CheckStoredHash(std::string_view stored) {
  const auto split = SplitScheme(stored);
  if (!split) return std::unexpected(base::Error("it names no known scheme"));
  // The reason quotes at most a cost parameter and its bound, not the salt or the hash.
  if (auto why = Unchecked(*split)) return std::unexpected(base::Error(std::move(*why)));
  return {};
}

// Looks at the braces only: "{BLF-CRYPT}junk" gives true here and false from IsStoredHash.
bool NamesStoredScheme(std::string_view stored) { return SplitScheme(stored).has_value(); }

bool NeedsRehash(std::string_view stored) {
  const auto split = SplitScheme(stored);
  if (!split || split->scheme != Scheme::kArgon2id) return true;
  const auto a = ParseArgon2(split->text, split->scheme);
  // Any difference counts, not only a weaker setting: a hash with twice the current memory is also
  // reported, as is one that does not parse. The lane count, salt size and hash size are those
  // that Hash produces.
  return !a || a->memory_kib != kArgon2MemoryKiB || a->passes != kArgon2Passes || a->lanes != 1 ||
         a->salt_bytes != crypto_pwhash_SALTBYTES || a->hash_bytes != 32;
}

}  // namespace corvale::auth
