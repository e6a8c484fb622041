#include "lib/auth/sodium.hpp"

#include <sodium.h>

#include <cstdlib>

namespace corvale::auth::detail {

void StartSodium() {
  // sodium_init is itself safe to call concurrently and repeatedly; the static keeps the cost of
  // later calls to one load.
  static const bool started = sodium_init() >= 0;
  if (!started) std::abort();
}

namespace {

std::string Encode(std::span<const unsigned char> bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL that libsodium writes
  return out;
}

// Decodes all of `text` into `out` (resized to fit); false when any of it is not `variant`.
bool Decode(std::string_view text, int variant, std::vector<unsigned char>& out) {
  out.resize(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        variant) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  out.resize(length);
  return true;
}

}  // namespace

std::string Base64Url(std::span<const unsigned char> bytes) {
  return Encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<std::vector<unsigned char>> FromBase64Url(std::string_view text) {
  std::vector<unsigned char> out;
  if (!Decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING, out)) return std::nullopt;
  return out;
}

std::string Base64NoPadding(std::span<const unsigned char> bytes) {
  return Encode(bytes, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

std::optional<std::size_t> Base64NoPaddingSize(std::string_view text) {
  std::vector<unsigned char> out;
  if (!Decode(text, sodium_base64_VARIANT_ORIGINAL_NO_PADDING, out)) return std::nullopt;
  return out.size();
}

std::vector<unsigned char> HmacSha256(std::span<const unsigned char> key,
                                      std::initializer_list<std::span<const unsigned char>> parts) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  for (const auto& part : parts) crypto_auth_hmacsha256_update(&state, part.data(), part.size());
  std::vector<unsigned char> mac(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_final(&state, mac.data());
  sodium_memzero(&state, sizeof state);
  return mac;
}

}  // namespace corvale::auth::detail
