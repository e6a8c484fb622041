// The few libsodium services that every part of lib/auth needs: the library's one-time start,
// and base64 in the two alphabets the stored forms use. Internal to lib/auth.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::auth::detail {

// Starts libsodium once for the process (safe to call from any thread, any number of times).
// Without a source of randomness nothing here can be trusted, so failing to start aborts.
void StartSodium();

// `bytes` in the URL-safe alphabet ("-", "_"), without padding.
std::string Base64Url(std::span<const unsigned char> bytes);
// The bytes of `text` in the URL-safe alphabet without padding, or nothing when `text` is not
// exactly that (other characters, padding, leftover bits that are not zero).
std::optional<std::vector<unsigned char>> FromBase64Url(std::string_view text);

// `bytes` in the standard alphabet ("+", "/"), without padding, as Argon2 strings write them.
std::string Base64NoPadding(std::span<const unsigned char> bytes);
// The number of bytes that `text` encodes in the standard alphabet without padding, or nothing
// when it is not exactly that.
std::optional<std::size_t> Base64NoPaddingSize(std::string_view text);

// HMAC-SHA-256 of the concatenated `parts` under `key`.
std::vector<unsigned char> HmacSha256(std::span<const unsigned char> key,
                                      std::initializer_list<std::span<const unsigned char>> parts);

// The bytes of `text`, for the byte-wise functions above.
inline std::span<const unsigned char> Bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace corvale::auth::detail
