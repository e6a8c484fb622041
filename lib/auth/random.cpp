/*
 * Fills a buffer from libsodium's generator and returns it as text; 16 bytes give 22 characters.
 */
#include "lib/auth/random.hpp"

#include <sodium.h>

#include <vector>

#include "lib/auth/sodium.hpp"

namespace corvale::auth {

std::string RandomText(std::size_t bytes) {
  detail::StartSodium();
  std::vector<unsigned char> buffer(bytes);
  randombytes_buf(buffer.data(), buffer.size());
  return detail::Base64Url(buffer);
}

}  // namespace corvale::auth
