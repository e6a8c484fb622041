/*
 * Cuts template source into tokens in one pass from left to right. Run alternates between text and
 * tags: FindTagStart finds the next opening, the text before it is trimmed and pushed, and LexTag
 * takes the tokens up to the closing mark and reports whether a dash closed it, which decides the
 * trimming of the next text. pos_ is the cursor they share. Push and Fail both get line and column
 * from Where, and the first error ends the run.
 */
#include "lib/tmpl/lexer.hpp"

#include <fmt/format.h>

#include <array>

#include "lib/base/quote.hpp"
#include "lib/tmpl/error.hpp"

namespace corvale::tmpl {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The ranges are ASCII only and independent of the locale. An accented letter inside a tag,
// outside a string, therefore ends as an unexpected character.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }

std::string_view TrimLeft(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return s.substr(i);
}

std::string_view TrimRight(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && IsSpace(s[n - 1])) --n;
  return s.substr(0, n);
}

// Holds the state of one run. Run moves tokens_ out at the end, so an instance serves a single
// call.
class Lexer {
 public:
  Lexer(std::string_view src, std::string_view file) : src_(src), file_(file) {}

  std::expected<std::vector<Token>, base::Error> Run() {
    bool trim_next = false;  // the tag before the coming text was closed with a dash
    while (pos_ < src_.size()) {
      // Without a further tag this equals src_.size(), and the rest of the source becomes the last
      // text.
      const std::size_t open = FindTagStart(pos_);
      std::string_view text = src_.substr(pos_, open - pos_);
      if (trim_next) text = TrimLeft(text);
      const bool at_tag = open < src_.size();
      // FindTagStart returns only positions with a character after them, so open + 1 needs no
      // check but open + 2 does. A dash here is always the trim mark: "{{-1 }}" yields the number
      // 1, while "{{ -1 }}" yields a minus and 1.
      const bool dash =
          at_tag && src_[open + 1] != '#' && open + 2 < src_.size() && src_[open + 2] == '-';
      if (dash) text = TrimRight(text);
      // Trimming returns a view into src_, so the pointer difference is the offset of the first
      // character kept, and the token's position is that character's. Text trimmed to nothing gets
      // no token.
      if (!text.empty()) Push(TokenKind::kText, text, text.data() - src_.data());
      if (!at_tag) break;
      pos_ = open;
      const char kind = src_[open + 1];
      if (kind == '#') {
        // The search starts behind "{#", so in "{#}" the one '#' cannot both open and close.
        // Comments do not nest: the first "#}" ends them.
        const std::size_t end = src_.find("#}", open + 2);
        if (end == std::string_view::npos) {
          return Fail(open, "{#", "comment is not closed: '#}' expected");
        }
        pos_ = end + 2;
        // A comment leaves the text on both sides as it is.
        trim_next = false;
        continue;
      }
      auto closed = LexTag(open, kind == '{', dash);
      if (!closed) return std::unexpected(std::move(closed.error()));
      trim_next = *closed;
    }
    return std::move(tokens_);
  }

 private:
  std::size_t FindTagStart(std::size_t from) const {
    // A lone '{' as the last byte has no partner and stays text.
    for (std::size_t i = from; i + 1 < src_.size(); ++i) {
      if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) {
        return i;
      }
    }
    return src_.size();
  }

  // Lexes the tag starting at `open`; returns whether it was closed with a dash.
  std::expected<bool, base::Error> LexTag(std::size_t open, bool output, bool dash) {
    const char close_char = output ? '}' : '%';
    Push(output ? TokenKind::kOutputOpen : TokenKind::kTagOpen, src_.substr(open, dash ? 3 : 2),
         open);
    // The dash belongs to the opening token; skipping it keeps it from being lexed again as a
    // minus sign.
    pos_ = open + (dash ? 3 : 2);
    while (true) {
      while (pos_ < src_.size() && IsSpace(src_[pos_])) ++pos_;
      if (pos_ >= src_.size()) {
        // Reported at the tag's opening, not at the end of the source where it is noticed. This
        // may lie behind the position Where has reached, which makes it count again from the
        // start.
        return Fail(open, src_.substr(open, 2),
                    fmt::format("tag is not closed: '{}}}' expected", close_char));
      }
      const char c = src_[pos_];
      // "-%}" and "-}}" close with trimming; a dash elsewhere is a minus sign.
      if (c == '-' && pos_ + 2 < src_.size() && src_[pos_ + 1] == close_char &&
          src_[pos_ + 2] == '}') {
        Push(output ? TokenKind::kOutputClose : TokenKind::kTagClose, src_.substr(pos_, 3), pos_);
        pos_ += 3;
        return true;
      }
      // Quoted strings are consumed whole by LexString, so a "}}" inside one never gets here.
      if (c == close_char && pos_ + 1 < src_.size() && src_[pos_ + 1] == '}') {
        Push(output ? TokenKind::kOutputClose : TokenKind::kTagClose, src_.substr(pos_, 2), pos_);
        pos_ += 2;
        return false;
      }
      if (IsNameStart(c)) {
        std::size_t end = pos_ + 1;
        while (end < src_.size() && IsNameChar(src_[end])) ++end;
        Push(TokenKind::kName, src_.substr(pos_, end - pos_), pos_);
        pos_ = end;
        continue;
      }
      if (IsDigit(c)) {
        std::size_t end = pos_ + 1;
        while (end < src_.size() && IsDigit(src_[end])) ++end;
        // The dot joins the number only when a digit follows: "1.5" is one token, "1.x" gives "1",
        // "." and "x", and "1.5.2" gives "1.5", "." and "2".
        if (end + 1 < src_.size() && src_[end] == '.' && IsDigit(src_[end + 1])) {
          end += 2;
          while (end < src_.size() && IsDigit(src_[end])) ++end;
        }
        Push(TokenKind::kNumber, src_.substr(pos_, end - pos_), pos_);
        pos_ = end;
        continue;
      }
      if (c == '"' || c == '\'') {
        auto ok = LexString(c);
        if (!ok) return std::unexpected(std::move(ok.error()));
        continue;
      }
      // Tried before the single characters, or "<=" would come out as "<" and "=". A '!' without
      // '=' is no symbol and fails below.
      static constexpr std::array<std::string_view, 4> kTwo = {"==", "!=", "<=", ">="};
      bool matched = false;
      for (std::string_view op : kTwo) {
        if (src_.substr(pos_, 2) == op) {
          Push(TokenKind::kSymbol, src_.substr(pos_, 2), pos_);
          pos_ += 2;
          matched = true;
          break;
        }
      }
      if (matched) continue;
      if (std::string_view("<>()[],.|:=-").find(c) != std::string_view::npos) {
        Push(TokenKind::kSymbol, src_.substr(pos_, 1), pos_);
        ++pos_;
        continue;
      }
      const auto [rune, len] = base::decode_utf8(src_.substr(pos_));
      (void)rune;
      return Fail(pos_, src_.substr(pos_, len), "unexpected character");
    }
  }

  // Lexes the literal that starts at pos_. The token's text keeps quotes and escapes as written
  // while its value gets the decoded content; line breaks inside are allowed. pos_ moves only on
  // success.
  std::expected<void, base::Error> LexString(char quote) {
    const std::size_t start = pos_;
    std::string value;
    std::size_t i = pos_ + 1;
    while (i < src_.size() && src_[i] != quote) {
      // Taking the backslash and the next character together keeps an escaped quote from ending
      // the literal. A backslash as the last byte is added as it is, and the literal is then
      // reported as not closed.
      if (src_[i] == '\\' && i + 1 < src_.size()) {
        switch (src_[i + 1]) {
          case 'n':
            value += '\n';
            break;
          case 't':
            value += '\t';
            break;
          case 'r':
            value += '\r';
            break;
          case '\\':
          case '"':
          case '\'':
            value += src_[i + 1];
            break;
          default: {
            const auto [rune, len] = base::decode_utf8(src_.substr(i + 1));
            (void)rune;
            return Fail(i, src_.substr(i, 1 + len), "unknown escape sequence in string literal");
          }
        }
        i += 2;
        continue;
      }
      value += src_[i];
      ++i;
    }
    if (i >= src_.size()) {
      // Only the literal's first line is quoted, which keeps the rest of the template out of the
      // message.
      std::string_view rest = src_.substr(start);
      const std::size_t line_end = rest.find('\n');
      if (line_end != std::string_view::npos) rest = rest.substr(0, line_end);
      return Fail(start, rest, "string literal is not closed");
    }
    Push(TokenKind::kString, src_.substr(start, i + 1 - start), start);
    tokens_.back().value = std::move(value);
    pos_ = i + 1;
    return {};
  }

  // Line and column of byte `offset`; offsets are asked for in increasing order, so the position
  // is carried forward instead of counted from the start each time.
  std::pair<int, int> Where(std::size_t offset) {
    if (offset < where_offset_) {
      where_offset_ = 0;
      where_line_ = 1;
      where_col_ = 1;
    }
    for (; where_offset_ < offset; ++where_offset_) {
      const unsigned char c = static_cast<unsigned char>(src_[where_offset_]);
      if (c == '\n') {
        ++where_line_;
        where_col_ = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++where_col_;
      }
    }
    // A column counts characters, so continuation bytes after `offset` start no new one.
    return {where_line_, where_col_};
  }

  void Push(TokenKind kind, std::string_view text, std::size_t offset) {
    const auto [line, col] = Where(offset);
    tokens_.push_back(Token{kind, text, {}, line, col});
  }

  std::unexpected<base::Error> Fail(std::size_t offset, std::string_view token, std::string cause) {
    const auto [line, col] = Where(offset);
    return std::unexpected(MakeError(ErrorInfo{kStageLexer, std::string(file_), line, col,
                                               std::string(token), std::move(cause)}));
  }

  std::string_view src_;
  std::string_view file_;
  std::size_t pos_ = 0;
  std::vector<Token> tokens_;
  std::size_t where_offset_ = 0;
  int where_line_ = 1;
  int where_col_ = 1;
};

}  // namespace

std::expected<std::vector<Token>, base::Error> Lex(std::string_view source, std::string_view file) {
  return Lexer(source, file).Run();
}

}  // namespace corvale::tmpl
