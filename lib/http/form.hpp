// Form values and cookies: the name=value pairs of a query string or of a urlencoded request
// body, the cookies a request carries, and the Set-Cookie header of a cookie to send.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"

namespace corvale::http {

struct Request;

// Name=value pairs in the order they came; a name may come more than once.
class Values {
 public:
  Values() = default;
  explicit Values(std::vector<std::pair<std::string, std::string>> pairs)
      : pairs_(std::move(pairs)) {}

  // The first value of `name`, or nullopt when it is absent.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The first value of `name`, or an empty text.
  std::string_view GetOr(std::string_view name, std::string_view fallback = {}) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Every value of `name`, in order.
  std::vector<std::string_view> All(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Reads "a=1&b=two+words&c=%2F" ("+" is a space, %XX a byte). A pair without "=" has an empty
// value; empty pairs are skipped. Fails with "invalid escape in form data" for a malformed %XX.
std::expected<Values, base::Error> ParseForm(std::string_view text);

// `text` as a name or value of a query or form: every byte but letters, digits and "-._~"
// percent-encoded, so ParseForm reads it back unchanged.
std::string EscapeFormValue(std::string_view text);

// The query of a request, read as ParseForm reads a form.
std::expected<Values, base::Error> QueryOf(const Request& request);

// The pairs of a request's urlencoded body ("application/x-www-form-urlencoded", with or without
// parameters); an empty set for a request with another type or without a body.
std::expected<Values, base::Error> FormOf(const Request& request);

// The value of the cookie `name` in the request's Cookie headers, or nullopt. Malformed pieces
// of the header are passed over.
std::optional<std::string> CookieOf(const Request& request, std::string_view name);

// A cookie to set. `value` must consist of cookie octets (letters, digits and
// !#$%&'()*+-./:<=>?@[]^_`{|}~); FormatSetCookie refuses anything else.
struct Cookie {
  std::string name;
  std::string value;
  std::string path = "/";
  // Seconds until it expires; nullopt: when the browser closes; 0 or less: remove it now.
  std::optional<std::chrono::seconds> max_age;
  bool http_only = true;
  bool secure = false;
  std::string same_site = "Lax";  // "Strict", "Lax", "None" or empty for none
};

// The value of a Set-Cookie header for `cookie`. Fails for a name that is not a token or a value
// with characters a cookie cannot carry.
std::expected<std::string, base::Error> FormatSetCookie(const Cookie& cookie);

}  // namespace corvale::http
