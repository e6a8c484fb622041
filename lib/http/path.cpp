/*
 * Percent-encodes and decodes the texts of URLs in single passes that share no state. HexValue
 * reads the digits for PercentDecode, while AppendEscaped writes the escapes for EscapePath and
 * EscapeQuery, which differ in the bytes they let through. Lexical cleaning is left to the base
 * library.
 */
#include "lib/http/path.hpp"

#include "lib/base/path.hpp"

#include <vector>

namespace corvale::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The byte is unsigned, so the shift gives an index from 0 to 15: 0xC3 splits into 12 and 3,
  // written as "%C3".
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string CleanPath(std::string_view p) { return base::clean_path(p); }

std::optional<std::string> PercentDecode(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    // Both digits must exist: in "/%2" the '%' is at 1, and 1 + 2 reaches the size 3.
    if (i + 2 >= p.size()) return std::nullopt;
    const int hi = HexValue(p[i + 1]), lo = HexValue(p[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Decoded text is not read again, so "%2541" gives "%41".
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view p, bool escape_colon) {
  std::string out;
  out.reserve(p.size());
  for (const char ch : p) {
    const auto c = static_cast<unsigned char>(ch);
    // A '%' is escaped too, so "%20" would become "%2520": the input must be decoded text.
    const bool plain = (c > 0x20 && c < 0x7f) &&
                       std::string_view("\"#%<>?[\\]^`{|}").find(ch) == std::string_view::npos &&
                       !(escape_colon && ch == ':');
    if (plain) {
      out += ch;
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapeQuery(std::string_view q) {
  std::string out;
  out.reserve(q.size());
  for (const char ch : q) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c > 0x20 && c < 0x7f) &&
                       std::string_view("\"#<>\\^`{|}").find(ch) == std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Slashes alone shrink to one, which must return here, as cutting after it would leave nothing.
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

}  // namespace corvale::http
