/*
 * Turns an Authorization value into a username and password: the scheme is split off and compared,
 * the rest is decoded from base64, and the decoded text is cut at its first colon. Both working
 * buffers are zeroed after use.
 */
#include "lib/auth/basic.hpp"

#include <sodium.h>

#include <vector>

#include "lib/auth/sodium.hpp"

namespace corvale::auth {

Credentials::~Credentials() {
  // Unlike a plain memset just before the memory is freed, sodium_memzero is not optimised away.
  if (!password.empty()) sodium_memzero(password.data(), password.size());
}

std::optional<Credentials> ParseBasic(std::string_view authorization) {
  while (!authorization.empty() && authorization.front() == ' ') authorization.remove_prefix(1);
  const auto space = authorization.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string scheme(authorization.substr(0, space));
  for (char& ch : scheme) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  if (scheme != "basic") return std::nullopt;
  std::string_view encoded = authorization.substr(space + 1);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  // The size limit comes before the allocation below, so a long header cannot make the buffer grow
  // with it.
  if (encoded.empty() || encoded.size() > 4096) return std::nullopt;
  detail::StartSodium();
  std::vector<unsigned char> bytes(encoded.size());
  std::size_t length = 0;
  // With no end pointer passed, decoding fails unless the whole input is consumed, so trailing
  // junk is refused.
  if (sodium_base642bin(bytes.data(), bytes.size(), encoded.data(), encoded.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    sodium_memzero(bytes.data(), bytes.size());
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(bytes.data()), length);
  sodium_memzero(bytes.data(), bytes.size());
  const auto colon = text.find(':');
  std::optional<Credentials> out;
  // A decoded "a:b:c" gives username "a" and password "b:c"; without a colon, out stays empty.
  if (colon != std::string::npos) {
    out.emplace();
    out->username = text.substr(0, colon);
    out->password = text.substr(colon + 1);
  }
  sodium_memzero(text.data(), text.size());
  return out;
}

}  // namespace corvale::auth
