// Random text: unguessable values such as a session's nonce, drawn from the system's random
// generator and written so they fit in a cookie, a form field or a URL unchanged.
#pragma once

#include <cstddef>
#include <string>

namespace corvale::auth {

// `bytes` random bytes (16 by default: 128 bits) as base64url without padding.
std::string RandomText(std::size_t bytes = 16);

}  // namespace corvale::auth
