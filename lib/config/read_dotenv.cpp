// Dotenv files: lines "NAME=value", optionally behind "export ", with blank lines and '#'
// comment lines between them. A value is taken as written up to the end of the line, less
// trailing blanks and a comment that starts with a blank followed by '#'. A single-quoted value
// is literal; a double-quoted one takes the escapes \n \r \t \\ \" \$ (any other backslash stays
// as written). Quoted values may span lines. Names are letters, digits, '_', '.' and '-', not
// starting with a digit, '.' or '-'. A name given twice keeps its last value.
#include <fmt/format.h>

#include "lib/config/readers.hpp"
#include "lib/config/source_text.hpp"

namespace corvale::config {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_eol(char c) { return c == '\n' || c == '\r'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Map, base::Error> run() {
    Map out;
    while (true) {
      while (pos_ < text_.size() && (is_blank(text_[pos_]) || is_eol(text_[pos_]))) ++pos_;
      if (pos_ == text_.size()) break;
      if (text_[pos_] == '#') {
        skip_to_eol();
        continue;
      }
      if (text_.substr(pos_).starts_with("export") && pos_ + 6 < text_.size() &&
          is_blank(text_[pos_ + 6])) {
        pos_ += 6;
        skip_blanks();
      }
      const std::size_t name_start = pos_;
      if (pos_ == text_.size() || !is_name_start(text_[pos_])) {
        return fail(pos_, "expected a variable name");
      }
      while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
      std::string name(text_.substr(name_start, pos_ - name_start));
      skip_blanks();
      if (pos_ == text_.size() || text_[pos_] != '=') {
        return fail(pos_, fmt::format("expected \"=\" after {}", name));
      }
      ++pos_;
      skip_blanks();
      auto value = read_value();
      if (!value) return std::unexpected(value.error());
      out[std::move(name)] = std::move(*value);
    }
    return out;
  }

 private:
  std::unexpected<base::Error> fail(std::size_t at, std::string_view message) const {
    return std::unexpected(detail::error_at(text_, at, message));
  }

  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }
  void skip_to_eol() {
    while (pos_ < text_.size() && !is_eol(text_[pos_])) ++pos_;
  }

  std::expected<std::string, base::Error> read_value() {
    if (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"')) {
      const std::size_t open = pos_;
      const char quote = text_[pos_++];
      std::string value;
      while (true) {
        if (pos_ == text_.size()) return fail(open, "unterminated quoted value");
        const char c = text_[pos_++];
        if (c == quote) break;
        if (c == '\\' && quote == '"' && pos_ < text_.size()) {
          const char e = text_[pos_++];
          switch (e) {
            case 'n':
              value.push_back('\n');
              break;
            case 'r':
              value.push_back('\r');
              break;
            case 't':
              value.push_back('\t');
              break;
            case '\\':
            case '"':
            case '$':
              value.push_back(e);
              break;
            default:
              value.push_back('\\'), value.push_back(e);
              break;
          }
          continue;
        }
        value.push_back(c);
      }
      skip_blanks();
      if (pos_ < text_.size() && text_[pos_] == '#') skip_to_eol();
      if (pos_ < text_.size() && !is_eol(text_[pos_])) {
        return fail(pos_, "unexpected text after quoted value");
      }
      return value;
    }
    const std::size_t start = pos_;
    std::size_t end = start;
    while (end < text_.size() && !is_eol(text_[end])) {
      if (text_[end] == '#' && end > start && is_blank(text_[end - 1])) break;
      ++end;
    }
    std::size_t last = end;
    while (last > start && is_blank(text_[last - 1])) --last;
    pos_ = end;
    skip_to_eol();
    return std::string(text_.substr(start, last - start));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<Map, base::Error> read_dotenv(std::string_view text) {
  if (auto ok = detail::check_utf8(text); !ok) return std::unexpected(ok.error());
  return Parser(detail::strip_bom(text)).run();
}

}  // namespace corvale::config
