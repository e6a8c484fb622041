/*
 * Makes the digest as one HMAC over a fixed label followed by the text, then encodes it as
 * base64url.
 */
#include "lib/auth/digest.hpp"

#include "lib/auth/sodium.hpp"

namespace corvale::auth {

std::string Digest(const Key& key, std::string_view text) {
  // The explicit length of 15 keeps the closing NUL as part of the label.
  static constexpr std::string_view kLabel{"corvale digest\0", 15};
  return detail::Base64Url(
      detail::HmacSha256(key.bytes(), {detail::Bytes(kLabel), detail::Bytes(text)}));
}

}  // namespace corvale::auth
