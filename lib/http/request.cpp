/*
 * Sorts a request target by its form and splits it into a decoded path and a raw query.
 * ParseTarget settles the authority and asterisk forms first, then cuts scheme and host off an
 * absolute target so that it goes on like an origin one.
 */
#include "lib/http/request.hpp"

#include <optional>

#include "lib/http/path.hpp"

namespace corvale::http {
namespace {

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

bool ParseTarget(std::string_view method, std::string_view target, std::string& path,
                 std::string& raw_query) {
  // Cleared first, so no text of an earlier request survives. On false the outputs are not to be
  // used: the query may be set already when the path fails to decode.
  path.clear();
  raw_query.clear();
  if (target.empty()) return false;
  // A CONNECT target that starts with '/' is handled as a path below.
  if (method == "CONNECT" && target.front() != '/') {
    // Authority form: the target names a host, not a path.
    return target.find_first_of("/?#") == std::string_view::npos;
  }
  if (target == "*") {
    path = "*";
    return true;
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    std::size_t scheme_len = 0;
    if (StartsWithFold(rest, "http://")) {
      scheme_len = 7;
    } else if (StartsWithFold(rest, "https://")) {
      scheme_len = 8;
    } else {
      return false;
    }
    rest.remove_prefix(scheme_len);
    // "example.test/x?y" leaves "/x?y", and a host alone becomes "/".
    const auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.front() == '?') {
      raw_query = std::string(rest.substr(1));
      path = "/";
      return true;
    }
  }
  // A fragment never belongs in a request target; drop it like clients would.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view raw_path = rest;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    raw_path = rest.substr(0, q);
    raw_query = std::string(rest.substr(q + 1));
  }
  // Decoded only after the split, so an escaped '?' stays in the path: "/a%3Fb?x" gives "/a?b" and
  // "x".
  auto decoded = PercentDecode(raw_path);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

}  // namespace corvale::http
