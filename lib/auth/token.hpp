// Signed tokens: a payload chosen by the caller (a session's account and nonce, say) with an
// expiry time, signed with HMAC-SHA-256 so that only a holder of the key can make one, written
// as one base64url word that fits in a cookie. A token is signed, not encrypted: anyone holding
// it can read the payload.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "lib/auth/key.hpp"

namespace corvale::auth {

// Why a token was not accepted.
enum class TokenError {
  kMalformed,     // not a token of this form at all (or longer than kMaxTokenLength)
  kBadSignature,  // well formed, but not signed with this key, or changed since
  kExpired,       // signed with this key, but its expiry time has come
};

// "malformed token", "bad signature", "expired token".
std::string_view Describe(TokenError error);

// The largest payload Sign takes; the token is then at most kMaxTokenLength characters.
inline constexpr std::size_t kMaxPayloadBytes = 3000;
// The longest text Open reads; anything longer is malformed without further look.
inline constexpr std::size_t kMaxTokenLength = 4096;

// A token carrying `payload` (any bytes), valid until `expires_at` (kept to the second, rounded
// down), signed with `key`. The token has ceil((41 + payload bytes) * 4 / 3) characters from the
// alphabet A-Z a-z 0-9 - _. Throws std::length_error when the payload is over kMaxPayloadBytes.
std::string Sign(const Key& key, std::string_view payload,
                 std::chrono::system_clock::time_point expires_at);

// The payload of `token` when it was made by Sign with `key` and has not expired at `now` (a
// token expires at its expiry second). A bad signature is reported before expiry, so a forged
// token is never told apart by its time. The signature check takes the same time whichever
// byte differs.
std::expected<std::string, TokenError> Open(const Key& key, std::string_view token,
                                            std::chrono::system_clock::time_point now);

}  // namespace corvale::auth
