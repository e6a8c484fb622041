#include "lib/auth/key.hpp"

#include <sodium.h>

#include <string>

#include "lib/auth/sodium.hpp"

namespace corvale::auth {

Key Key::Generate() {
  detail::StartSodium();
  std::vector<unsigned char> bytes(kMinBytes);
  randombytes_buf(bytes.data(), bytes.size());
  return Key(std::move(bytes));
}

std::expected<Key, base::Error> Key::FromBase64(std::string_view text) {
  detail::StartSodium();
  constexpr std::string_view kSpace = " \t\r\n";
  if (text.find_first_not_of(kSpace) == std::string_view::npos) {
    return std::unexpected(base::Error("is empty"));
  }
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  for (const int variant :
       {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
        sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING}) {
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), kSpace.data(),
                          &length, &end, variant) != 0 ||
        end != text.data() + text.size()) {
      continue;
    }
    if (length < kMinBytes) {
      sodium_memzero(bytes.data(), bytes.size());
      return std::unexpected(base::Error("has " + std::to_string(length) + " bytes; at least " +
                                         std::to_string(kMinBytes) + " are needed"));
    }
    // Only the decoded bytes stay; what lies past them is wiped before the vector shrinks.
    sodium_memzero(bytes.data() + length, bytes.size() - length);
    bytes.resize(length);
    return Key(std::move(bytes));
  }
  sodium_memzero(bytes.data(), bytes.size());
  return std::unexpected(base::Error("is not base64 text"));
}

Key Key::Derive(std::string_view purpose) const {
  // One HMAC block under this key, over a label that no token or CSRF message starts with, so a
  // derived key can never equal a MAC that this key produced for anything else.
  static constexpr std::string_view kLabel{"corvale derived key\0", 20};
  return Key(detail::HmacSha256(bytes_, {detail::Bytes(kLabel), detail::Bytes(purpose)}));
}

Key& Key::operator=(const Key& other) {
  if (this != &other) {
    Wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    Wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

Key::~Key() { Wipe(); }

void Key::Wipe() {
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
}

}  // namespace corvale::auth
