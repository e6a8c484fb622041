// CSRF tokens: the value a page puts in each of its forms (and an API client sends in a header)
// to prove that a change request comes from a page of this session, not from another site that
// the administrator's browser visits. A token is bound to one session through the session's
// nonce and made with a key kept for this purpose (Key::Derive("csrf")), so it is worthless in
// another session and cannot be made without the key. It stays the same for the whole session.
#pragma once

#include <string>
#include <string_view>

#include "lib/auth/key.hpp"

namespace corvale::auth {

// The CSRF token of the session whose nonce is `session_nonce` (for instance RandomText()), as
// 43 base64url characters.
std::string CsrfToken(const Key& csrf_key, std::string_view session_nonce);

// True when `token` is the CSRF token of the session with `session_nonce`. The comparison takes
// the same time whichever character differs. Always false for an empty nonce (no session).
bool CheckCsrf(const Key& csrf_key, std::string_view session_nonce, std::string_view token);

}  // namespace corvale::auth
