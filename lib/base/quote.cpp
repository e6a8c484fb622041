/*
 * Decodes and encodes UTF-8 and, on top of that, writes text in quotes with escapes for what would
 * not show. quote and quote_rune pass characters through append_escaped, while quote_backquoted
 * only checks whether the text can stand as it is and otherwise hands it to quote. Invalid input
 * decodes to U+FFFD with length 1, which callers tell from a real U+FFFD by its three bytes.
 */
#include "lib/base/quote.hpp"

#include <fmt/format.h>

namespace corvale::base {

// Returns the character and the bytes it took. A failure takes one byte, so a caller can go on at
// the next; empty input takes none, so loops must test for the end themselves.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest value that needs this many bytes: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (s.size() < len) return {0xFFFD, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1};
  return {c, len};
}

// Encodes c without checking it, so surrogates and values past U+10FFFF must be kept out
// beforehand; append_escaped does this through is_printable.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Works by exclusion: a code point up to U+10FFFF that no test here names counts as printable,
// even an unassigned one.
bool is_printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c < 0xA0) return false;  // C1 controls
  // Separators other than the ASCII space, format characters, private use and non-characters.
  switch (c) {
    case 0xA0: case 0xAD: case 0x61C: case 0x6DD: case 0x70F: case 0x180E: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  if (c >= 0x600 && c <= 0x605) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x202A && c <= 0x202E) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c >= 0xD800 && c <= 0xF8FF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xE0000) return false;  // tags, variation selectors supplement, private use planes
  return c <= 0x10FFFF;
}

namespace {

void append_escaped(std::string& out, char32_t c, char quote_char) {
  // Must come before the printable test, which would let both through bare. Only the quote in use
  // is escaped, so an apostrophe inside double quotes stays plain.
  if (c == static_cast<char32_t>(quote_char) || c == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
    return;
  }
  if (is_printable(c)) {
    append_utf8(out, c);
    return;
  }
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [c, len] = decode_utf8(s);
    // Writing the raw byte instead of U+FFFD keeps different invalid inputs apart in the output.
    if (c == 0xFFFD && len == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else {
      append_escaped(out, c, '"');
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

std::string quote_rune(char32_t c) {
  std::string out = "'";
  // Values that are no character become U+FFFD, which is printable and so appears as itself.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  append_escaped(out, c, '\'');
  out.push_back('\'');
  return out;
}

std::string quote_backquoted(std::string_view s) {
  std::string_view rest = s;
  while (!rest.empty()) {
    auto [c, len] = decode_utf8(rest);
    const bool invalid = c == 0xFFFD && len == 1 && static_cast<unsigned char>(rest[0]) >= 0x80;
    // Nothing can be escaped between backquotes, so one such character sends the whole of s, not
    // just the rest, to quote. A tab is let through.
    if (invalid || c == '`' || c == 0xFEFF || (c < 0x20 && c != '\t') || c == 0x7F) {
      return quote(s);
    }
    rest.remove_prefix(len);
  }
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('`');
  out.append(s);
  out.push_back('`');
  return out;
}

// An empty list gives "[]", and an empty word still shows as a pair of backquotes.
std::string quote_backquoted_list(std::span<const std::string> words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += quote_backquoted(words[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace corvale::base
