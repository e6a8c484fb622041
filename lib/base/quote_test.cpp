/*
 * Pins down the escaping rules of the quoting functions with literal input and output pairs. A
 * table drives quote() through named escapes, printable UTF-8, invisible code points and malformed
 * sequences; two shorter tests cover single characters and word lists.
 */
#include "lib/base/quote.hpp"

#include <gtest/gtest.h>

namespace corvale::base {
namespace {

TEST(Quote, EscapesLikeDoubleQuotedLiterals) {
  const struct {
    // Both fields are std::string rather than char pointers, so the row built with an explicit
    // length of 5 keeps its zero byte and the x after it.
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"tab\tnl\ncr\r\a\b\f\v", R"("tab\tnl\ncr\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},      // printable UTF-8 stays
      {"\xff\xfe", R"("\xff\xfe")"},           // invalid bytes
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space
      {"\xc2\x85", R"("\u0085")"},             // C1 control
      {"\xef\xbb\xbf", R"("\ufeff")"},         // byte-order mark
      {"\xe2\x80\xa8", R"("\u2028")"},         // line separator
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"}, // tag character
      {"\xc0\x80", R"("\xc0\x80")"},           // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // surrogate
      {"\xe2\x82", R"("\xe2\x82")"},           // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Quote, Runes) {
  EXPECT_EQ(quote_rune('t'), "'t'");
  EXPECT_EQ(quote_rune('\''), R"('\'')");
  EXPECT_EQ(quote_rune('"'), "'\"'");
  EXPECT_EQ(quote_rune('\n'), R"('\n')");
  EXPECT_EQ(quote_rune(0xE9), "'\xc3\xa9'");
  EXPECT_EQ(quote_rune(0x85), R"('\u0085')");
}

TEST(Quote, BackquotedListsFallBackToDoubleQuotes) {
  const std::vector<std::string> words{"bogus", "a`b", "tab\there", "nl\n", "\xff"};
  EXPECT_EQ(quote_backquoted_list(words), "[`bogus` \"a`b\" `tab\there` \"nl\\n\" \"\\xff\"]");
  EXPECT_EQ(quote_backquoted_list(std::vector<std::string>{}), "[]");
}

}  // namespace
}  // namespace corvale::base
