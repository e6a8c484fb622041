// Sealed secrets: a secret kept where others can read the bytes (a database row, a form field)
// encrypted and authenticated with a key, and bound to a context (say, the account it belongs
// to), so that it can be neither read nor moved to another context nor changed without the key.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/auth/key.hpp"

namespace corvale::auth {

// `secret` encrypted under `key` (XChaCha20-Poly1305 with a random nonce) with `context` as its
// associated data, as base64url text of 40 + secret bytes * 4 / 3 characters.
std::string Seal(const Key& key, std::span<const unsigned char> secret, std::string_view context);

// The secret of `sealed` when it was made by Seal with `key` and the same `context`; nothing
// otherwise (another key or context, changed or malformed text).
std::optional<std::vector<unsigned char>> Unseal(const Key& key, std::string_view sealed,
                                                 std::string_view context);

}  // namespace corvale::auth
