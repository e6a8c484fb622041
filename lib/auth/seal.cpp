/*
 * Encrypts a secret with XChaCha20-Poly1305 into base64url text and opens such text again. Seal
 * writes nonce, ciphertext and tag in that order and Unseal reads them at the same offsets, so
 * both must change together. The context is authenticated but not stored: the caller has to give
 * the same one to open the text.
 */
#include "lib/auth/seal.hpp"

#include <sodium.h>

#include "lib/auth/sodium.hpp"

namespace corvale::auth {

namespace {
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == Key::kMinBytes);
}  // namespace

std::string Seal(const Key& key, std::span<const unsigned char> secret, std::string_view context) {
  detail::StartSodium();
  // A key of another size than the cipher's is first derived to the cipher's size.
  const Key cipher_key = key.Derive("seal");
  std::vector<unsigned char> out(kNonce + secret.size() + kTag);
  // A fresh random nonce for each call, as two messages under one key must not share one.
  randombytes_buf(out.data(), kNonce);
  const auto ad = detail::Bytes(context);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonce, &written, secret.data(),
                                             secret.size(), ad.data(), ad.size(), nullptr,
                                             out.data(), cipher_key.bytes().data());
  return detail::Base64Url(out);
}

std::optional<std::vector<unsigned char>> Unseal(const Key& key, std::string_view sealed,
                                                 std::string_view context) {
  detail::StartSodium();
  // 4096 characters decode to 3072 bytes, which leaves at most 3032 for the secret.
  if (sealed.size() > 4096) return std::nullopt;
  const auto raw = detail::FromBase64Url(sealed);
  // Keeps the subtraction below from wrapping around. Exactly 40 bytes is a sealed empty secret.
  if (!raw || raw->size() < kNonce + kTag) return std::nullopt;
  const Key cipher_key = key.Derive("seal");
  std::vector<unsigned char> secret(raw->size() - kNonce - kTag);
  const auto ad = detail::Bytes(context);
  unsigned long long read = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          secret.data(), &read, nullptr, raw->data() + kNonce, raw->size() - kNonce, ad.data(),
          ad.size(), raw->data(), cipher_key.bytes().data()) != 0) {
    return std::nullopt;
  }
  secret.resize(read);
  return secret;
}

}  // namespace corvale::auth
