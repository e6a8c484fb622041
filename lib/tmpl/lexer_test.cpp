/*
 * Checks Lex by flattening its tokens into one line with Shape and comparing that with the wanted
 * line, both for splitting and for whitespace control. Positions are checked on single tokens.
 * Failures are compared by their whole message, which pins stage, file, line, column and quoted
 * token together.
 */
#include "lib/tmpl/lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvale::tmpl {
namespace {

// The tokens as one line: text tokens in brackets, others as written, separated by spaces.
std::string Shape(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    if (!out.empty()) out += ' ';
    if (t.kind == TokenKind::kText) {
      // The brackets make spaces at the edges of a text visible, which the trimming cases depend
      // on.
      out += "[" + std::string(t.text) + "]";
    } else if (t.kind == TokenKind::kString) {
      // Shows the decoded value instead of the text as written, and the prefix tells a string from
      // a name.
      out += "s:" + t.value;
    } else {
      out += std::string(t.text);
    }
  }
  return out;
}

TEST(Lexer, SplitsTextAndTags) {
  struct Case {
    std::string src, want;
  };
  // A closing mark inside a string does not end the tag, a minus stays apart from its number, and
  // a comment leaves two text tokens rather than one joined text.
  const std::vector<Case> cases = {
      {"plain", "[plain]"},
      {"a{{ x }}b", "[a] {{ x }} [b]"},
      {"{% if a == 1 %}", "{% if a == 1 %}"},
      {"{{ a.b|default(\"x\") }}", "{{ a . b | default ( s:x ) }}"},
      {"{{ 'it\\'s' }}", "{{ s:it's }}"},
      {"{{ \"}}\" }}", "{{ s:}} }}"},
      {"{{ -1.5 <= 2 }}", "{{ - 1.5 <= 2 }}"},
      {"a{# note {{ x }} #}b", "[a] [b]"},
      {"{ not a tag }", "[{ not a tag }]"},
      {"{{x}}", "{{ x }}"},
  };
  for (const Case& c : cases) {
    auto tokens = Lex(c.src, "t");
    // Stops the test here on failure, since the tokens are dereferenced next.
    ASSERT_TRUE(tokens) << c.src << ": " << tokens.error().message();
    EXPECT_EQ(Shape(*tokens), c.want) << c.src;
  }
}

// Whitespace control trims exactly the text next to the dashed side of a tag.
TEST(Lexer, WhitespaceControlTrimsOnlyTheNeighbouringText) {
  struct Case {
    std::string src, want;
  };
  // Text trimmed to nothing leaves no empty brackets in the wanted line. In the row with "-%} {#",
  // the dash trims the space before the comment, but " b" after it keeps its own.
  const std::vector<Case> cases = {
      {"a \n\t\r {%- x %} b", "[a] {%- x %} [ b]"},
      {"a {% x -%} \n\t\r b", "[a ] {% x -%} [b]"},
      {"a  {{- x -}}  b", "[a] {{- x -}} [b]"},
      {"a {% x %} b", "[a ] {% x %} [ b]"},
      // Only the text directly before or after: a further text is left alone.
      {"x\n{% a -%}\n\n{% b %} y {%- c %}\nz", "[x\n] {% a -%} {% b %} [ y] {%- c %} [\nz]"},
      // A comment is no tag for whitespace control.
      {"a {% x -%} {# c #} b", "[a ] {% x -%} [ b]"},
      {"a {#- c #} b", "[a ] [ b]"},
  };
  for (const Case& c : cases) {
    auto tokens = Lex(c.src, "t");
    ASSERT_TRUE(tokens) << c.src << ": " << tokens.error().message();
    EXPECT_EQ(Shape(*tokens), c.want) << c.src;
  }
}

TEST(Lexer, CountsLinesAndColumnsInCharacters) {
  auto tokens = Lex("é\n  {{ x }}", "t");
  ASSERT_TRUE(tokens);
  // The text, the opening, the name and the closing.
  ASSERT_EQ(tokens->size(), 4u);
  EXPECT_EQ((*tokens)[1].line, 2);
  EXPECT_EQ((*tokens)[1].column, 3);
  EXPECT_EQ((*tokens)[2].column, 6);
  auto first = Lex("éé{{ y }}", "t");
  ASSERT_TRUE(first);
  // Each "é" is two bytes, so counting bytes would give 5 here.
  EXPECT_EQ((*first)[1].column, 3);
}

TEST(Lexer, BadInput) {
  struct Case {
    std::string src, want;
  };
  // An unclosed tag is expected at its opening, hence column 3 for "ab{{ x". The unclosed string
  // is quoted up to its line end, without the x that follows. A single '}' closes nothing and is
  // an unexpected character.
  const std::vector<Case> cases = {
      {"ab{{ x",
       "[Error (where: lexer) in t.twig | Line 1 Col 3 near '{{'] tag is not closed: '}}' "
       "expected"},
      {"\n {% if",
       "[Error (where: lexer) in t.twig | Line 2 Col 2 near '{%'] tag is not closed: '%}' "
       "expected"},
      {"{# open",
       "[Error (where: lexer) in t.twig | Line 1 Col 1 near '{#'] comment is not closed: '#}' "
       "expected"},
      {"{{ \"abc }}\nx",
       "[Error (where: lexer) in t.twig | Line 1 Col 4 near '\"abc }}'] string literal is not "
       "closed"},
      {"{{ a @ b }}",
       "[Error (where: lexer) in t.twig | Line 1 Col 6 near '@'] unexpected character"},
      {"{{ \"\\q\" }}",
       "[Error (where: lexer) in t.twig | Line 1 Col 5 near '\\q'] unknown escape sequence in "
       "string literal"},
      {"{{ a } }}",
       "[Error (where: lexer) in t.twig | Line 1 Col 6 near '}'] unexpected character"},
  };
  for (const Case& c : cases) {
    auto tokens = Lex(c.src, "t.twig");
    ASSERT_FALSE(tokens) << c.src;
    EXPECT_EQ(tokens.error().message(), c.want) << c.src;
  }
}

}  // namespace
}  // namespace corvale::tmpl
