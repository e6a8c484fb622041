// INI files: "[section]" headers and "name = value" or "name: value" entries, with blank lines
// and lines starting with ';' or '#' between them. Every entry becomes one flat key,
// "section.name"; entries before the first header belong to the section "DEFAULT". A value is
// trimmed and ends before a ';' or '#' that follows a blank; a value wholly inside single or
// double quotes is taken literally without them. A key given twice keeps its last value.
#include <fmt/format.h>

#include "lib/config/readers.hpp"
#include "lib/config/source_text.hpp"

namespace corvale::config {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_comment(std::string_view s) { return !s.empty() && (s[0] == ';' || s[0] == '#'); }

// The value part of an entry, or a message saying why it is malformed.
std::expected<std::string, std::string> read_value(std::string_view raw) {
  raw = trim(raw);
  if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
    const auto close = raw.find(raw[0], 1);
    if (close == std::string_view::npos) return std::unexpected("unterminated quoted value");
    const std::string_view rest = trim(raw.substr(close + 1));
    if (!rest.empty() && !is_comment(rest)) {
      return std::unexpected("unexpected text after quoted value");
    }
    return std::string(raw.substr(1, close - 1));
  }
  for (std::size_t i = 1; i < raw.size(); ++i) {
    if ((raw[i] == ';' || raw[i] == '#') && is_blank(raw[i - 1])) {
      raw = trim(raw.substr(0, i));
      break;
    }
  }
  if (is_comment(raw)) return std::string();
  return std::string(raw);
}

}  // namespace

std::expected<Map, base::Error> read_ini(std::string_view text) {
  if (auto ok = detail::check_utf8(text); !ok) return std::unexpected(ok.error());
  text = detail::strip_bom(text);
  Map out;
  std::string section = "DEFAULT";
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    ++line_no;
    if (line.empty() || is_comment(line)) continue;
    if (line[0] == '[') {
      const auto close = line.find(']');
      if (close == std::string_view::npos) {
        return std::unexpected(detail::error_on_line(line_no, "unterminated section header"));
      }
      const std::string_view name = trim(line.substr(1, close - 1));
      if (name.empty()) {
        return std::unexpected(detail::error_on_line(line_no, "empty section name"));
      }
      const std::string_view rest = trim(line.substr(close + 1));
      if (!rest.empty() && !is_comment(rest)) {
        return std::unexpected(
            detail::error_on_line(line_no, "unexpected text after section header"));
      }
      section = name;
      continue;
    }
    const auto sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return std::unexpected(detail::error_on_line(line_no, "expected name = value"));
    }
    const std::string_view name = trim(line.substr(0, sep));
    if (name.empty()) {
      return std::unexpected(
          detail::error_on_line(line_no, fmt::format("missing name before \"{}\"", line[sep])));
    }
    auto value = read_value(line.substr(sep + 1));
    if (!value) return std::unexpected(detail::error_on_line(line_no, value.error()));
    out[fmt::format("{}.{}", section, name)] = std::move(*value);
  }
  return out;
}

}  // namespace corvale::config
