// Keyed digests: a short text that stands for a secret or a state without revealing it, and that
// only a holder of the key can make. A session carries the digest of its account's password hash
// and state, so that changing either ends the session; a cache of verified passwords is keyed by
// the digest of the credentials, never by the credentials themselves.
#pragma once

#include <string>
#include <string_view>

#include "lib/auth/key.hpp"

namespace corvale::auth {

// HMAC-SHA-256 of `text` under `key`, as 43 base64url characters. Derive the key for its purpose
// (Key::Derive), so that digests made for one purpose mean nothing for another.
std::string Digest(const Key& key, std::string_view text);

}  // namespace corvale::auth
