// Time-based one-time passwords, as authenticator apps compute them: HMAC-SHA-1 of the number of
// 30-second steps since 1970 under a shared secret, cut to six decimal digits; with the secret's
// base32 text and the otpauth:// URI that a QR code carries to the app.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::auth {

// The hash a code is made with. Apps take SHA-1; the others are there for completeness of the
// algorithm (and its published test values).
enum class TotpHash { kSha1, kSha256, kSha512 };

inline constexpr std::int64_t kTotpStepSeconds = 30;
inline constexpr int kTotpDigits = 6;
// Bytes of a secret made by NewTotpSecret (160 bits, the size of a SHA-1 block's key).
inline constexpr std::size_t kTotpSecretBytes = 20;

// The step that `t` lies in: whole 30-second steps since 1970 (negative before it, rounded down).
// Whole seconds, so that times past the nanosecond clock's range (the year 2262) have steps too.
std::int64_t TotpStep(std::chrono::sys_seconds t);

// The code of `counter` under `secret`: the HOTP value cut to `digits` decimal digits (1 to 10),
// with leading zeros.
std::string HotpCode(std::span<const unsigned char> secret, std::uint64_t counter,
                     int digits = kTotpDigits, TotpHash hash = TotpHash::kSha1);

// The lowest step among `step - window` .. `step + window`, and above `after` (the last step
// taken), whose code is `code` (exactly kTotpDigits decimal digits; anything else matches
// nothing); nothing when none matches. Every candidate is computed and compared in the same
// time, whichever matches.
std::optional<std::int64_t> MatchTotp(std::span<const unsigned char> secret, std::string_view code,
                                      std::int64_t step, std::int64_t after = -1, int window = 1);

// A new secret of kTotpSecretBytes random bytes.
std::vector<unsigned char> NewTotpSecret();

// `bytes` as RFC 4648 base32 (A-Z 2-7) without padding.
std::string Base32(std::span<const unsigned char> bytes);
// The bytes of base32 `text` (upper or lower case, padding and spaces ignored), or nothing when
// it holds another character or leftover bits that are not zero.
std::optional<std::vector<unsigned char>> FromBase32(std::string_view text);

// The otpauth://totp/ URI an app reads: the label "issuer:account", the secret in base32, the
// issuer again, SHA1, 6 digits, 30 seconds. Issuer and account are percent-encoded.
std::string TotpUri(std::string_view issuer, std::string_view account,
                    std::span<const unsigned char> secret);

namespace detail {
// HMAC of `message` under `key` with `hash` (SHA-1 written here; the SHA-2 ones from libsodium).
std::vector<unsigned char> Hmac(TotpHash hash, std::span<const unsigned char> key,
                                std::span<const unsigned char> message);
}  // namespace detail

}  // namespace corvale::auth
