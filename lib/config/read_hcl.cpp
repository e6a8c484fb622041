// HCL files, first version of the syntax. A body is a sequence of items, optionally separated
// by commas: attributes `key = value`, and blocks `name "label" ... { body }` in which each label
// nests one mapping deeper ({name: {label: body}}). Values are strings ("..." with backslash
// escapes; text inside ${...} is kept as written), heredocs (<<EOF ... EOF, and <<-EOF whose
// closing line may be indented and whose lines lose that indentation), numbers (decimal, 0x
// hex, leading-zero octal, floats), true and false, lists [a, b,] and objects { k = v }.
// Comments are '#' or "//" to the end of the line and /* ... */. When a key appears twice in a
// body, two mappings are merged and otherwise the later value wins.
#include <fmt/format.h>

#include <charconv>
#include <string>
#include <vector>

#include "lib/base/quote.hpp"
#include "lib/config/readers.hpp"
#include "lib/config/source_text.hpp"

namespace corvale::config {

namespace {

// Turns HCL text into a tree of mappings in two passes. The lexer converts the whole text into
// tokens, ending with an end marker, and decodes strings, heredocs and numbers on the way, so the
// parser deals with finished values. The parser then descends recursively: a body reads items, an
// item reads a value or a nested body, and each result is stored through one merging insert. Both
// passes work on the same text, because a token's offset is what places a parser error in it.
enum class Kind {
  kIdent,
  kString,
  kNumber,
  kLBrace,
  kRBrace,
  kLBrack,
  kRBrack,
  kAssign,
  kComma,
  kEnd
};

// Tokens own their text and number, so the parser can move both into the tree. The field that does
// not match the kind stays default-constructed.
struct Token {
  Kind kind;
  std::size_t pos;
  std::string text;  // identifier as written, or the decoded string
  Value number;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as letters, which keeps a multi-byte UTF-8 character whole inside an
// identifier. The cast matters because plain char may be signed, and such a byte would then
// compare as negative.
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
// A dot is an ordinary identifier character here, so a.b is a single key and is not split into
// nested mappings.
bool is_ident_char(char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '.'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::expected<std::vector<Token>, base::Error> run() {
    std::vector<Token> tokens;
    while (true) {
      if (auto ok = skip_space_and_comments(); !ok) return std::unexpected(ok.error());
      if (pos_ == text_.size()) break;
      const char c = text_[pos_];
      const std::size_t start = pos_;
      // kEnd doubles as the answer "not punctuation", which is unambiguous because the real end of
      // the text was handled just above.
      if (const Kind punct = punctuation(c); punct != Kind::kEnd) {
        ++pos_;
        tokens.push_back(Token{punct, start, {}, {}});
        continue;
      }
      auto t = word(c);
      if (!t) return std::unexpected(t.error());
      tokens.push_back(std::move(*t));
    }
    // The parser relies on this last token: it looks at the current token without a bounds check
    // and stops moving when it reaches this one.
    tokens.push_back(Token{Kind::kEnd, pos_, {}, {}});
    return tokens;
  }

 private:
  std::unexpected<base::Error> fail(std::size_t at, std::string_view message) const {
    return std::unexpected(detail::error_at(text_, at, message));
  }

  static Kind punctuation(char c) {
    switch (c) {
      case '{':
        return Kind::kLBrace;
      case '}':
        return Kind::kRBrace;
      case '[':
        return Kind::kLBrack;
      case ']':
        return Kind::kRBrack;
      case '=':
        return Kind::kAssign;
      case ',':
        return Kind::kComma;
      default:
        return Kind::kEnd;
    }
  }

  // The string, heredoc, number or identifier starting with `c` at pos_.
  std::expected<Token, base::Error> word(char c) {
    const std::size_t start = pos_;
    if (c == '"') return string();
    if (c == '<') return heredoc();
    // A minus sign starts a number, so an identifier may contain '-' but cannot begin with it.
    if (is_digit(c) || c == '-') return number();
    if (!is_letter(c)) {
      return fail(start, fmt::format("unexpected character {}", base::quote_rune(c)));
    }
    while (pos_ < text_.size() && is_ident_char(text_[pos_])) ++pos_;
    return Token{Kind::kIdent, start, std::string(text_.substr(start, pos_ - start)), {}};
  }

  // Newlines are skipped like blanks and produce no token, so the parser cannot tell where a line
  // ends and "a = 1 b = 2" on one line is two items. A '#' or "//" comment stops before its
  // newline, which the next round consumes.
  std::expected<void, base::Error> skip_space_and_comments() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#' || text_.substr(pos_).starts_with("//")) {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (text_.substr(pos_).starts_with("/*")) {
        const auto end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return fail(pos_, "unterminated comment");
        pos_ = end + 2;
      } else if (c == '/') {
        return fail(pos_, "unexpected character '/'");
      } else {
        break;
      }
    }
    return {};
  }

  // Reads `digits` hex digits at pos_ as one code point and appends it.
  std::expected<void, base::Error> unicode_escape(std::string& out, std::size_t at, int digits) {
    char32_t c = 0;
    for (int k = 0; k < digits; ++k) {
      const int d = pos_ < text_.size() ? hex_value(text_[pos_]) : -1;
      if (d < 0) return fail(at, fmt::format("escape needs {} hex digits", digits));
      c = c * 16 + static_cast<char32_t>(d);
      ++pos_;
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      return fail(at, "invalid code point in escape");
    base::append_utf8(out, c);
    return {};
  }

  std::expected<Token, base::Error> string() {
    const std::size_t start = pos_++;
    std::string out;
    int braces = 0;  // depth inside ${...}, whose text is kept as written
    while (true) {
      if (pos_ == text_.size()) return fail(start, "unterminated string");
      const char c = text_[pos_];
      // Inside ${...} quotes, backslashes and newlines are copied without meaning, so "${f("x")}"
      // is one string. Nested braces are counted, and the string's own rules resume once the count
      // is back to zero.
      if (braces > 0) {
        if (c == '{') ++braces;
        if (c == '}') --braces;
        out.push_back(c);
        ++pos_;
        continue;
      }
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c == '\n') return fail(start, "unterminated string");
      if (c == '$' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '{') {
        out += "${";
        pos_ += 2;
        braces = 1;
        continue;
      }
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      // Keeps the backslash's offset for error messages, as pos_ moves on past the escape letter
      // before the escape is handled.
      const std::size_t at = pos_++;
      if (pos_ == text_.size()) return fail(start, "unterminated string");
      const char e = text_[pos_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'a':
          out.push_back('\a');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'v':
          out.push_back('\v');
          break;
        case '"':
        case '\\':
          out.push_back(e);
          break;
        case 'u':
        case 'U':
          if (auto ok = unicode_escape(out, at, e == 'u' ? 4 : 8); !ok) {
            return std::unexpected(ok.error());
          }
          break;
        default:
          // Decodes a full character after the backslash, so the message can quote a multi-byte
          // character and not just its first byte.
          return fail(at,
                      fmt::format("unknown escape sequence: backslash before {}",
                                  base::quote_rune(base::decode_utf8(text_.substr(at + 1)).first)));
      }
    }
    return Token{Kind::kString, start, std::move(out), {}};
  }

  // Reads the marker line, collects lines until one equals the marker, then removes the
  // indentation in a second pass, because the amount is known only from the closing line. The
  // collected lines are views into the text and are copied once, at the end.
  std::expected<Token, base::Error> heredoc() {
    const std::size_t start = pos_;
    if (!text_.substr(pos_).starts_with("<<")) return fail(start, "unexpected character '<'");
    pos_ += 2;
    const bool indented = pos_ < text_.size() && text_[pos_] == '-';
    if (indented) ++pos_;
    const std::size_t marker_start = pos_;
    while (pos_ < text_.size() && (is_letter(text_[pos_]) || is_digit(text_[pos_]))) ++pos_;
    const std::string_view marker = text_.substr(marker_start, pos_ - marker_start);
    if (marker.empty()) return fail(start, "heredoc needs a marker after <<");
    if (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
    // Blanks after the marker are an error too; just a carriage return may stand before the
    // newline.
    if (pos_ == text_.size() || text_[pos_] != '\n') {
      return fail(pos_, "heredoc marker must end its line");
    }
    ++pos_;

    std::vector<std::string_view> lines;
    std::string_view indent;
    while (true) {
      if (pos_ >= text_.size()) {
        return fail(start, fmt::format("unterminated heredoc, no line {}", base::quote(marker)));
      }
      std::size_t end = text_.find('\n', pos_);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view line = text_.substr(pos_, end - pos_);
      // Dropping the carriage return lets the marker match in files with CRLF line ends, and the
      // resulting string has plain newlines.
      if (line.ends_with('\r')) line.remove_suffix(1);
      // At the last line pos_ stays at the end of the text, so a closing marker without a final
      // newline is accepted, and any other last line leads to the unterminated error on the next
      // round.
      pos_ = end == text_.size() ? end : end + 1;
      std::string_view bare = line;
      if (indented) {
        while (!bare.empty() && (bare[0] == ' ' || bare[0] == '\t')) bare.remove_prefix(1);
      }
      if (bare == marker) {
        indent = line.substr(0, line.size() - bare.size());
        break;
      }
      lines.push_back(line);
    }
    // Stripping is all or nothing: one non-empty line that lacks the closing line's exact blanks,
    // for example a tab where it has spaces, leaves every line as written. With "  EOF" closing "
    // a" and "    b", the result is "a", then "  b".
    bool strip = indented && !indent.empty();
    for (std::string_view line : lines) {
      if (!line.empty() && !line.starts_with(indent)) strip = false;
    }
    std::string out;
    for (std::string_view line : lines) {
      if (strip && !line.empty()) line.remove_prefix(indent.size());
      // Each line gets its newline back, so a non-empty heredoc ends in one, while a heredoc
      // without lines gives an empty string.
      out.append(line).push_back('\n');
    }
    return Token{Kind::kString, start, std::move(out), {}};
  }

  // Called with pos_ on a digit or a minus sign. It scans the extent of the number by hand first
  // and converts afterwards, trying hex, then float, then octal or decimal.
  std::expected<Token, base::Error> number() {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') {
      ++pos_;
      if (pos_ == text_.size() || !is_digit(text_[pos_])) return fail(start, "invalid number");
    }
    const bool negative = text_[start] == '-';
    auto invalid = [&] { return fail(start, "invalid number"); };
    auto out_of_range = [&] { return fail(start, "number out of range"); };
    // Refuses a number that runs straight into an identifier character, so "12ab", "1." and
    // "1.2.3" are errors and do not split into two tokens.
    auto finish = [&](Value v) -> std::expected<Token, base::Error> {
      if (pos_ < text_.size() && is_ident_char(text_[pos_])) return invalid();
      return Token{Kind::kNumber, start, {}, std::move(v)};
    };

    if (text_.substr(pos_).starts_with("0x") || text_.substr(pos_).starts_with("0X")) {
      pos_ += 2;
      const std::size_t digits = pos_;
      while (pos_ < text_.size() && hex_value(text_[pos_]) >= 0) ++pos_;
      if (pos_ == digits) return invalid();
      std::uint64_t u = 0;
      // std::from_chars takes no 0x prefix, so it gets the bare digits and the sign is applied
      // below.
      const auto r = std::from_chars(text_.data() + digits, text_.data() + pos_, u, 16);
      // The negative limit is one larger, because -0x8000000000000000 is the smallest 64-bit
      // integer.
      if (r.ec != std::errc() || u > (negative ? 0x8000000000000000u : 0x7FFFFFFFFFFFFFFFu)) {
        return out_of_range();
      }
      // Negation is done on the unsigned value, where wrapping is defined: for -0x10, 0 - 16 wraps
      // and converts to -16. Negating a signed value would overflow for the smallest integer.
      return finish(
          Value(negative ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u)));
    }

    const std::size_t int_start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    const std::size_t int_end = pos_;
    bool is_float = false;
    // A dot needs a digit after it to start a fraction; otherwise it is left in place for finish
    // to reject.
    if (pos_ + 1 < text_.size() && text_[pos_] == '.' && is_digit(text_[pos_ + 1])) {
      is_float = true;
      ++pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      const std::size_t exp = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      if (pos_ == exp) return invalid();
    }
    if (is_float) {
      double d = 0;
      const auto r = std::from_chars(text_.data() + start, text_.data() + pos_, d);
      if (r.ec != std::errc()) return out_of_range();
      return finish(Value(d));
    }
    // Floats have already returned, so "010" is 8 but "010.5" is 10.5. A single "0" stays decimal.
    const bool octal = text_[int_start] == '0' && int_end - int_start > 1;
    std::int64_t v = 0;
    const auto r = std::from_chars(text_.data() + start, text_.data() + pos_, v, octal ? 8 : 10);
    if (r.ec == std::errc::result_out_of_range) return out_of_range();
    // Conversion in base 8 stops at an 8 or 9, so for "09" it ends before the last digit and the
    // number is invalid.
    if (r.ec != std::errc() || r.ptr != text_.data() + pos_) return invalid();
    return finish(Value(v));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Adds `key` to `m`; a mapping meeting a mapping is merged into it, anything else replaces.
void put(Map& m, std::string key, Value v) {
  auto it = m.find(key);
  if (it != m.end() && it->second.map() != nullptr && v.map() != nullptr) {
    for (auto& [k, child] : *v.map()) put(*it->second.map(), k, std::move(child));
    return;
  }
  m.insert_or_assign(std::move(key), std::move(v));
}

// Consumes the tokens once, moving their text and numbers out as it goes. The text itself is
// viewed, not copied, and serves for placing errors.
class Parser {
 public:
  Parser(std::string_view text, std::vector<Token> tokens)
      : text_(text), tokens_(std::move(tokens)) {}

  std::expected<Map, base::Error> run() {
    Map top;
    if (auto ok = body(top, 0, false); !ok) return std::unexpected(ok.error());
    return top;
  }

 private:
  std::unexpected<base::Error> fail(const Token& at, std::string_view message) const {
    return std::unexpected(detail::error_at(text_, at.pos, message));
  }
  const Token& peek() const { return tokens_[i_]; }
  // Stays on the end token however often it is called, so looking at the current token remains in
  // bounds. The reference is mutable so that callers can move the contents out.
  Token& advance() {
    Token& t = tokens_[i_];
    if (t.kind != Kind::kEnd) ++i_;
    return t;
  }

  // The items of a body up to (not including) its closing brace, or to the end of the text for
  // the top level.
  std::expected<void, base::Error> body(Map& out, int depth, bool braced) {
    while (true) {
      const Token& t = peek();
      if (t.kind == Kind::kEnd) {
        if (braced) return fail(t, "expected \"}\" before the end of the text");
        return {};
      }
      if (t.kind == Kind::kRBrace) {
        if (!braced) return fail(t, "unexpected \"}\"");
        return {};
      }
      if (t.kind == Kind::kComma) {
        advance();
        continue;
      }
      if (auto ok = item(out, depth); !ok) return ok;
    }
  }

  std::expected<void, base::Error> item(Map& out, int depth) {
    std::vector<std::string> keys;
    // Identifiers and quoted strings are interchangeable as names and labels. Whether this is an
    // attribute or a block is known only from the token that follows them.
    while (peek().kind == Kind::kIdent || peek().kind == Kind::kString) {
      keys.push_back(std::move(advance().text));
    }
    if (keys.empty()) return fail(peek(), "expected a key");
    const Token& t = peek();
    if (t.kind == Kind::kAssign) {
      if (keys.size() > 1) return fail(t, "expected \"{\" after block labels");
      advance();
      auto v = value(depth + 1);
      if (!v) return std::unexpected(v.error());
      put(out, std::move(keys[0]), std::move(*v));
      return {};
    }
    if (t.kind != Kind::kLBrace) {
      return fail(t, fmt::format("expected \"=\" or \"{{\" after {}", base::quote(keys.back())));
    }
    // Each name adds a mapping level: at depth 0, a "b" "c" { has its body at depth 3. Checking
    // before descending bounds the recursion, and counting labels keeps them from getting round
    // the limit.
    const int body_depth = depth + static_cast<int>(keys.size());
    if (body_depth >= detail::kMaxDepth) return fail(t, detail::too_deep_message());
    advance();
    Map inner;
    if (auto ok = body(inner, body_depth, true); !ok) return ok;
    advance();  // the closing brace
    Value v(std::move(inner));
    // Wraps from the last label outwards, so service "web" { port = 1 } becomes {web: {port: 1}}.
    // The first key is left for put, which can then merge the result with an earlier block of that
    // name.
    for (std::size_t k = keys.size() - 1; k >= 1; --k)
      v = Value(Map{{std::move(keys[k]), std::move(v)}});
    put(out, std::move(keys[0]), std::move(v));
    return {};
  }

  // `depth` is the level a list or object opened here would have. Plain values skip the limit, as
  // they do not recurse.
  std::expected<Value, base::Error> value(int depth) {
    Token& t = advance();
    switch (t.kind) {
      case Kind::kString:
        return Value(std::move(t.text));
      case Kind::kNumber:
        return std::move(t.number);
      case Kind::kIdent:
        if (t.text == "true") return Value(true);
        if (t.text == "false") return Value(false);
        return fail(t, fmt::format("unexpected identifier {}", base::quote(t.text)));
      case Kind::kLBrack: {
        if (depth >= detail::kMaxDepth) return fail(t, detail::too_deep_message());
        List list;
        while (true) {
          // Testing for the bracket before each value allows both an empty list and a trailing
          // comma, while "[,]" fails because a comma is not a value.
          if (peek().kind == Kind::kRBrack) {
            advance();
            break;
          }
          auto v = value(depth + 1);
          if (!v) return v;
          list.push_back(std::move(*v));
          if (peek().kind == Kind::kComma) {
            advance();
          } else if (peek().kind != Kind::kRBrack) {
            return fail(peek(), "expected \",\" or \"]\" in list");
          }
        }
        return Value(std::move(list));
      }
      case Kind::kLBrace: {
        if (depth >= detail::kMaxDepth) return fail(t, detail::too_deep_message());
        Map inner;
        // The body takes this same depth, since its items add one for their own values; so a = { }
        // and a { } count alike towards the limit.
        if (auto ok = body(inner, depth, true); !ok) return std::unexpected(ok.error());
        advance();  // the closing brace
        return Value(std::move(inner));
      }
      case Kind::kEnd:
        return fail(t, "expected a value before the end of the text");
      default:
        return fail(t, "expected a value");
    }
  }

  std::string_view text_;
  std::vector<Token> tokens_;
  std::size_t i_ = 0;
};

}  // namespace

// The byte order mark is removed before either pass, so token offsets refer to the text the parser
// is given. As the whole text is tokenized first, a malformed token near the end is reported ahead
// of a syntax error near the start.
std::expected<Map, base::Error> read_hcl(std::string_view text) {
  if (auto ok = detail::check_utf8(text); !ok) return std::unexpected(ok.error());
  text = detail::strip_bom(text);
  auto tokens = Lexer(text).run();
  if (!tokens) return std::unexpected(tokens.error());
  return Parser(text, std::move(*tokens)).run();
}

}  // namespace corvale::config
