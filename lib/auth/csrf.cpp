#include "lib/auth/csrf.hpp"

#include <sodium.h>

#include <vector>

#include "lib/auth/sodium.hpp"

namespace corvale::auth {

namespace {

std::vector<unsigned char> Mac(const Key& csrf_key, std::string_view session_nonce) {
  // The label keeps these MACs apart from any other use of the same key by mistake.
  static constexpr std::string_view kLabel{"corvale csrf\0", 13};
  return detail::HmacSha256(csrf_key.bytes(),
                            {detail::Bytes(kLabel), detail::Bytes(session_nonce)});
}

}  // namespace

std::string CsrfToken(const Key& csrf_key, std::string_view session_nonce) {
  return detail::Base64Url(Mac(csrf_key, session_nonce));
}

bool CheckCsrf(const Key& csrf_key, std::string_view session_nonce, std::string_view token) {
  // 32 bytes are 43 characters; checking the length first keeps long junk from being decoded.
  if (session_nonce.empty() || token.size() != 43) return false;
  const auto given = detail::FromBase64Url(token);
  if (!given || given->size() != crypto_auth_hmacsha256_BYTES) return false;
  return crypto_verify_32(Mac(csrf_key, session_nonce).data(), given->data()) == 0;
}

}  // namespace corvale::auth
