// Key: the secret that signs session and CSRF tokens. Every instance of `corvale ui` that shares
// the setting `ui.session_key` accepts the tokens of the others; a key made at random lives only
// as long as the process. The bytes are wiped when a Key goes away.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace corvale::auth {

class Key {
 public:
  // The fewest bytes a key may have.
  static constexpr std::size_t kMinBytes = 32;

  // A key of kMinBytes bytes from the system's random generator.
  static Key Generate();
  // The key written as base64 `text` (standard or URL-safe alphabet, with or without padding,
  // spaces and line breaks around and inside it ignored), decoding to at least kMinBytes bytes.
  // Errors read "is empty", "is not base64 text" or "has 24 bytes; at least 32 are needed" and
  // never show the text, so callers wrap them with the setting's name.
  static std::expected<Key, base::Error> FromBase64(std::string_view text);

  // A key for one `purpose` ("session", "csrf", ...), derived from this one: keys derived for
  // different purposes are unrelated to each other and to this key, and the same key and purpose
  // always give the same result, in every process.
  Key Derive(std::string_view purpose) const;

  std::span<const unsigned char> bytes() const { return bytes_; }

  Key(const Key& other) = default;
  Key& operator=(const Key& other);
  Key(Key&& other) noexcept = default;
  Key& operator=(Key&& other) noexcept;
  ~Key();

 private:
  explicit Key(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  void Wipe();

  std::vector<unsigned char> bytes_;
};

}  // namespace corvale::auth
