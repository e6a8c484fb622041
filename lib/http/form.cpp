/*
 * Turns urlencoded text into name and value pairs and back, and reads and writes cookies. QueryOf
 * and FormOf pass their part of the request to ParseForm, which splits at the separators first and
 * decodes afterwards, so an encoded & or = stays part of the text. CookieOf searches the Cookie
 * headers itself, and FormatSetCookie checks name and value before it builds any output.
 */
#include "lib/http/form.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lib/base/quote.hpp"
#include "lib/http/headers.hpp"
#include "lib/http/path.hpp"
#include "lib/http/request.hpp"

namespace corvale::http {
namespace {

// A name or value of a form: "+" is a space, %XX a byte (so "%2B" stays a plus).
std::optional<std::string> Unescape(std::string_view s) {
  // The plus signs are replaced before decoding; afterwards a plus from %2B could not be told from
  // one that means a space.
  std::string spaced(s);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return PercentDecode(spaced);
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The gaps between the ranges leave out the double quote, comma, semicolon and backslash; spaces,
// control characters and bytes from 0x7F up are outside as well.
bool IsCookieOctet(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u <= 0x2B) || (u >= 0x2D && u <= 0x3A) ||
         (u >= 0x3C && u <= 0x5B) || (u >= 0x5D && u <= 0x7E);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Names must match exactly, case included. The view points into pairs_ and must not outlive this
// object.
std::optional<std::string_view> Values::Get(std::string_view name) const {
  for (const auto& [k, v] : pairs_) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

// The fallback is for an absent name only; a name present with an empty value gives the empty
// text.
std::string_view Values::GetOr(std::string_view name, std::string_view fallback) const {
  return Get(name).value_or(fallback);
}

std::vector<std::string_view> Values::All(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_) {
    if (k == name) out.emplace_back(v);
  }
  return out;
}

std::expected<Values, base::Error> ParseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    // Without another & this takes all that is left, and the next line empties text so that the
    // loop ends.
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first equals sign divides: a=b=c gives the name a and the value b=c.
    const auto eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A single bad escape fails the whole form, and pairs already read are dropped.
    if (!name || !value) return std::unexpected(base::Error("invalid escape in form data"));
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return Values(std::move(pairs));
}

std::string EscapeFormValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so the shift below stays within 0 to 15 for bytes from 0x80 up; 0xE2 becomes %E2.
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::expected<Values, base::Error> QueryOf(const Request& request) {
  return ParseForm(request.raw_query);
}

std::expected<Values, base::Error> FormOf(const Request& request) {
  std::string_view type = request.headers.Get("Content-Type");
  // A missing header reads as an empty text, which fails the comparison below and gives an empty
  // set.
  type = Trim(type.substr(0, type.find(';')));
  if (!EqualFold(type, "application/x-www-form-urlencoded")) return Values();
  return ParseForm(request.body);
}

std::optional<std::string> CookieOf(const Request& request, std::string_view name) {
  // Several Cookie headers are searched in order and the first match wins.
  for (const auto& [field, value] : request.headers.fields()) {
    if (!EqualFold(field, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      const std::string_view piece = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const auto eq = piece.find('=');
      // A piece without an equals sign is skipped. Cookie names are compared with case, unlike the
      // header name above.
      if (eq == std::string_view::npos || Trim(piece.substr(0, eq)) != name) continue;
      std::string_view v = Trim(piece.substr(eq + 1));
      // The size check keeps a lone quote from counting as both ends.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::expected<std::string, base::Error> FormatSetCookie(const Cookie& cookie) {
  // The test for an empty name is needed because all_of is true for an empty range; an empty value
  // does pass below.
  if (cookie.name.empty() || !std::all_of(cookie.name.begin(), cookie.name.end(), IsTokenChar)) {
    return std::unexpected(
        base::Error(fmt::format("invalid cookie name {}", base::quote(cookie.name))));
  }
  if (!std::all_of(cookie.value.begin(), cookie.value.end(), IsCookieOctet)) {
    return std::unexpected(
        base::Error(fmt::format("invalid value for cookie {}", base::quote(cookie.name))));
  }
  std::string out = cookie.name + "=" + cookie.value;
  if (!cookie.path.empty()) out += "; Path=" + cookie.path;
  // Unset writes no attribute, while a negative age is raised to 0.
  if (cookie.max_age)
    out += fmt::format("; Max-Age={}", std::max<long long>(0, cookie.max_age->count()));
  if (cookie.http_only) out += "; HttpOnly";
  if (cookie.secure) out += "; Secure";
  if (!cookie.same_site.empty()) out += "; SameSite=" + cookie.same_site;
  return out;
}

}  // namespace corvale::http
