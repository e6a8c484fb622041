// Properties files: one entry per logical line, "key=value", "key: value" or "key value".
// A natural line ending in an odd number of backslashes continues on the next line, whose
// leading blanks are dropped. Lines whose first non-blank character is '#' or '!' are comments.
// Keys and values take the escapes \t \n \r \f \uXXXX, and a backslash before any other
// character stands for that character. A dotted key "a.b" puts "b" inside the mapping "a"; when
// a key is given twice, or a text and a mapping meet at the same key, the later line wins.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "lib/base/quote.hpp"
#include "lib/config/readers.hpp"
#include "lib/config/source_text.hpp"

namespace corvale::config {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits after "\u" at s[i]; -1 when they are not four hex digits.
long read_u_escape(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const int d = hex_digit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

std::expected<std::string, std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i == s.size()) break;  // a lone backslash at the very end stands for nothing
    switch (s[i]) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        long c = read_u_escape(s, i + 1);
        if (c < 0) return std::unexpected("malformed \\uXXXX escape");
        i += 4;
        if (c >= 0xDC00 && c <= 0xDFFF) return std::unexpected("unpaired surrogate in \\u escape");
        if (c >= 0xD800 && c <= 0xDBFF) {
          // A character outside the basic plane is written as a pair of escapes.
          const long low = (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u')
                               ? read_u_escape(s, i + 3)
                               : -1;
          if (low < 0xDC00 || low > 0xDFFF) {
            return std::unexpected("unpaired surrogate in \\u escape");
          }
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        base::append_utf8(out, static_cast<char32_t>(c));
        break;
      }
      default:
        out.push_back(s[i]);
        break;
    }
  }
  return out;
}

// The end of the natural line starting at `pos` (the offset of its terminator or text.size())
// and the offset where the next line starts.
std::pair<std::size_t, std::size_t> line_end(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
  std::size_t next = end;
  if (next < text.size()) {
    next += (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') ? 2 : 1;
  }
  return {end, next};
}

bool continues(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

std::expected<void, std::string> put(Map& top, const std::string& key, std::string value) {
  std::vector<std::string_view> parts;
  std::string_view rest = key;
  while (true) {
    if (parts.size() == static_cast<std::size_t>(detail::kMaxDepth)) {
      return std::unexpected(detail::too_deep_message());
    }
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  Map* m = &top;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = m->try_emplace(std::string(parts[i])).first;
    if (it->second.map() == nullptr) it->second = Map{};
    m = it->second.map();
  }
  (*m)[std::string(parts.back())] = std::move(value);
  return {};
}

}  // namespace

std::expected<Map, base::Error> read_properties(std::string_view text) {
  if (auto ok = detail::check_utf8(text); !ok) return std::unexpected(ok.error());
  text = detail::strip_bom(text);
  Map out;
  std::size_t pos = 0;
  std::size_t line_no = 0;
  while (pos < text.size()) {
    auto [end, next] = line_end(text, pos);
    ++line_no;
    const std::size_t first_line = line_no;
    std::size_t start = pos;
    while (start < end && is_blank(text[start])) ++start;
    pos = next;
    if (start == end || text[start] == '#' || text[start] == '!') continue;

    std::string logical(text.substr(start, end - start));
    while (continues(logical) && end < text.size()) {
      logical.pop_back();
      std::tie(end, next) = line_end(text, pos);
      ++line_no;
      std::size_t s = pos;
      while (s < end && is_blank(text[s])) ++s;
      logical.append(text.substr(s, end - s));
      pos = next;
    }

    std::size_t i = 0;
    while (i < logical.size() && logical[i] != '=' && logical[i] != ':' && !is_blank(logical[i])) {
      i += logical[i] == '\\' ? 2 : 1;
    }
    if (i > logical.size()) i = logical.size();
    const std::string_view raw_key = std::string_view(logical).substr(0, i);
    while (i < logical.size() && is_blank(logical[i])) ++i;
    if (i < logical.size() && (logical[i] == '=' || logical[i] == ':')) {
      ++i;
      while (i < logical.size() && is_blank(logical[i])) ++i;
    }
    auto key = unescape(raw_key);
    if (!key) return std::unexpected(detail::error_on_line(first_line, key.error()));
    auto value = unescape(std::string_view(logical).substr(i));
    if (!value) return std::unexpected(detail::error_on_line(first_line, value.error()));
    if (auto ok = put(out, *key, std::move(*value)); !ok) {
      return std::unexpected(detail::error_on_line(first_line, ok.error()));
    }
  }
  return out;
}

}  // namespace corvale::config
