/*
 * Turns byte offsets into readable positions and readies text for parsing. check_utf8 reports
 * through error_at, which rescans from the start, so no position is tracked while input is valid.
 */
#include "lib/config/source_text.hpp"

#include <fmt/format.h>

#include "lib/base/quote.hpp"

namespace corvale::config::detail {

std::string too_deep_message() { return fmt::format("nesting deeper than {} levels", kMaxDepth); }

base::Error error_at(std::string_view text, std::size_t pos, std::string_view message) {
  // An offset past the end is clamped, so the loops below never index outside the text.
  if (pos > text.size()) pos = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t i = line_start; i < pos; ++i) {
    // Continuation bytes belong to the character before them.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return base::Error(fmt::format("line {}, column {}: {}", line, column, message));
}

base::Error error_on_line(std::size_t line, std::string_view message) {
  return base::Error(fmt::format("line {}: {}", line, message));
}

std::expected<void, base::Error> check_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      continue;
    }
    const auto [code, len] = base::decode_utf8(text.substr(pos));
    // A genuine U+FFFD in the text takes three bytes, so the length tells it from a decoding
    // failure.
    if (code == 0xFFFD && len == 1) {
      return std::unexpected(error_at(
          text, pos, fmt::format("invalid UTF-8 byte 0x{:02x}", static_cast<unsigned>(c))));
    }
    pos += len;
  }
  return {};
}

std::string_view strip_bom(std::string_view text) {
  // The result still views the caller's buffer, and its offsets start after the mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Explicit ranges keep the result independent of the locale, unlike std::tolower.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace corvale::config::detail
