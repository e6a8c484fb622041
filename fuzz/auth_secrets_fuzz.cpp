// Feeds arbitrary bytes to the readers of second factors' outside input: base32 secrets (a text
// that decodes must encode back to its canonical form), sealed secrets and signed tokens (a
// forged text never opens), and codes (only six digits may ever match).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/auth/key.hpp"
#include "lib/auth/seal.hpp"
#include "lib/auth/token.hpp"
#include "lib/auth/totp.hpp"

namespace auth = corvale::auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auth::Key key = auth::Key::Generate();
  if (auto bytes = auth::FromBase32(text)) {
    const std::string again = auth::Base32(*bytes);
    if (auth::FromBase32(again) != bytes) __builtin_trap();
  }
  if (auth::Unseal(key, text, "fuzz")) __builtin_trap();
  if (auth::Open(key, text, std::chrono::system_clock::now())) __builtin_trap();
  const unsigned char secret[] = "12345678901234567890";
  if (auto step = auth::MatchTotp(secret, text, 1000)) {
    if (size != 6 || auth::HotpCode(secret, static_cast<std::uint64_t>(*step)) != text)
      __builtin_trap();
  }
  return 0;
}
