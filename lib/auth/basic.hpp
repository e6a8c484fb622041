// HTTP Basic credentials: the username and password of an "Authorization: Basic ..." header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvale::auth {

struct Credentials {
  std::string username;
  std::string password;
  Credentials() = default;
  Credentials(const Credentials&) = default;
  Credentials& operator=(const Credentials&) = default;
  // The password's copy is wiped when it goes.
  ~Credentials();
};

// The credentials of an Authorization header value "Basic <base64 of username:password>" (the
// scheme in any case); nullopt for another scheme, text that is not base64, or no ":". The
// first ":" ends the username.
std::optional<Credentials> ParseBasic(std::string_view authorization);

}  // namespace corvale::auth
