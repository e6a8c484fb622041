/*
 * Packs an expiry and a payload into raw bytes, appends an HMAC over them and writes the whole as
 * base64url; reading undoes these steps in reverse. Sign and Open must agree on the layout, which
 * they share through kFormat, kHeaderBytes and kMacBytes. Open tests length, form, signature and
 * expiry in that order, so the expiry is compared only once the signature holds.
 */
#include "lib/auth/token.hpp"

#include <sodium.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "lib/auth/sodium.hpp"

namespace corvale::auth {

namespace {

// The token's bytes: a format byte, the expiry in seconds since 1970 (8 bytes, big-endian), the
// payload, and the HMAC of everything before it.
constexpr unsigned char kFormat = 1;
constexpr std::size_t kHeaderBytes = 1 + 8;
constexpr std::size_t kMacBytes = crypto_auth_hmacsha256_BYTES;

// Floors instead of truncating, so times before 1970 round down too: -0.5 s gives -1, not 0.
std::int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string_view Describe(TokenError error) {
  switch (error) {
    case TokenError::kMalformed:
      return "malformed token";
    case TokenError::kBadSignature:
      return "bad signature";
    case TokenError::kExpired:
      return "expired token";
  }
  return "malformed token";
}

std::string Sign(const Key& key, std::string_view payload,
                 std::chrono::system_clock::time_point expires_at) {
  if (payload.size() > kMaxPayloadBytes) throw std::length_error("token payload too long");
  std::vector<unsigned char> raw;
  raw.reserve(kHeaderBytes + payload.size() + kMacBytes);
  raw.push_back(kFormat);
  // The cast keeps the bits of a negative expiry, and Open casts them back to signed before it
  // compares.
  const auto expiry = static_cast<std::uint64_t>(Seconds(expires_at));
  for (int shift = 56; shift >= 0; shift -= 8) {
    raw.push_back(static_cast<unsigned char>(expiry >> shift));
  }
  raw.insert(raw.end(), payload.begin(), payload.end());
  const auto mac = detail::HmacSha256(key.bytes(), {raw});
  raw.insert(raw.end(), mac.begin(), mac.end());
  return detail::Base64Url(raw);
}

std::expected<std::string, TokenError> Open(const Key& key, std::string_view token,
                                            std::chrono::system_clock::time_point now) {
  if (token.size() > kMaxTokenLength) return std::unexpected(TokenError::kMalformed);
  const auto raw = detail::FromBase64Url(token);
  // The size test comes before the index, and at least 9 + 32 = 41 bytes also keep the subtraction
  // of kMacBytes below from wrapping.
  if (!raw || raw->size() < kHeaderBytes + kMacBytes || (*raw)[0] != kFormat) {
    return std::unexpected(TokenError::kMalformed);
  }
  const std::span<const unsigned char> signed_part(raw->data(), raw->size() - kMacBytes);
  const auto mac = detail::HmacSha256(key.bytes(), {signed_part});
  if (crypto_verify_32(mac.data(), raw->data() + signed_part.size()) != 0) {
    return std::unexpected(TokenError::kBadSignature);
  }
  std::uint64_t expiry = 0;
  for (std::size_t i = 1; i < kHeaderBytes; ++i) expiry = expiry << 8 | (*raw)[i];
  if (static_cast<std::int64_t>(expiry) <= Seconds(now)) {
    return std::unexpected(TokenError::kExpired);
  }
  return std::string(reinterpret_cast<const char*>(raw->data()) + kHeaderBytes,
                     signed_part.size() - kHeaderBytes);
}

}  // namespace corvale::auth
