// The lexer: splits template source into text and the tokens of "{{ ... }}" and "{% ... %}"
// tags, drops "{# ... #}" comments, and applies whitespace control: a tag opened with "{%-" or
// "{{-" removes the spaces, tabs, carriage returns and line feeds at the end of the text right
// before it, and a tag closed with "-%}" or "-}}" removes them at the start of the text right
// after it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace corvale::tmpl {

enum class TokenKind {
  kText,         // literal text between tags (already trimmed)
  kOutputOpen,   // "{{" or "{{-"
  kOutputClose,  // "}}" or "-}}"
  kTagOpen,      // "{%" or "{%-"
  kTagClose,     // "%}" or "-%}"
  kName,         // identifier or keyword
  kNumber,       // integer or decimal literal
  kString,       // quoted literal; `value` holds its decoded content
  kSymbol,       // operator or punctuation
};

struct Token {
  TokenKind kind;
  std::string_view text;  // the token as written (for kText: the text after trimming)
  std::string value;      // kString only: the decoded literal
  int line = 0;           // 1-based
  int column = 0;         // 1-based, in characters
};

// Tokens of `source`, which must outlive them. `file` only names the template in errors.
// Fails with a "lexer" error for an unclosed tag, comment or string literal, and for a character
// that belongs to no token.
std::expected<std::vector<Token>, base::Error> Lex(std::string_view source, std::string_view file);

}  // namespace corvale::tmpl
