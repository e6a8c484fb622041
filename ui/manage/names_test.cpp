/*
 * Pins down the stored forms and refusals of the name rules, mostly through tables of input and
 * expected output. Where refusal is possible, the tables of domains and local parts mark it with
 * an empty output. Many cases come in pairs on the two sides of a limit, so that moving a bound by
 * one fails a test.
 */
#include "ui/manage/names.hpp"

#include <gtest/gtest.h>

namespace corvale::ui::manage {
namespace {

// Covers folding, the trailing dot, conversion to A-labels and the refusals for label length,
// label count, hyphens and characters. The 63 and 64 letter labels stand on either side of the
// label limit.
TEST(Names, DomainsAreFoldedAndChecked) {
  const struct {
    std::string in, out;  // empty out: refused
  } cases[] = {
      {"Example.COM", "example.com"},
      {"mail.example.net.", "mail.example.net"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"BÜCHER.example", "xn--bcher-kva.example"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"a-b.c0", "a-b.c0"},
      {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
      {std::string(64, 'a') + ".com", ""},
      {"localhost", ""},
      {"", ""},
      {"a..com", ""},
      {".a.com", ""},
      {"-a.com", ""},
      {"a-.com", ""},
      {"a_b.com", ""},
      {"a b.com", ""},
      {"a.com\n", ""},
      {"a'.com", ""},
      {"exa%mple.com", ""},
      {"\xff.com", ""},
  };
  for (const auto& c : cases) {
    const auto got = NormalizeDomain(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
  // 253 octets in all at the most.
  std::string long_name;
  // Each round adds 63 octets, 62 letters and a dot, so every label stays within its own limit and
  // only the total is tested. Dropping the last letter brings 254 down to 253, the longest name
  // accepted.
  for (int i = 0; i < 4; ++i) long_name += std::string(62, 'a') + ".";
  long_name += "bc";  // 4 * 63 + 2 = 254
  EXPECT_FALSE(NormalizeDomain(long_name));
  long_name.pop_back();
  EXPECT_TRUE(NormalizeDomain(long_name));
}

// The empty results have two causes: "example.com" has no A-label and is never converted, while
// "xn--.example" looks like one but fails to decode.
TEST(Names, AStoredNameReadsInUnicodeOnlyWhereItHasALabelThatDecodes) {
  EXPECT_EQ(UnicodeDomain("xn--bcher-kva.example"), "bücher.example");
  EXPECT_EQ(UnicodeDomain("mail.xn--bcher-kva.example"), "mail.bücher.example");
  EXPECT_EQ(UnicodeDomain("example.com"), "");
  EXPECT_EQ(UnicodeDomain("xn--.example"), "");  // not a label that decodes
}

// The third case holds every punctuation character that is allowed, so taking one out of the set
// fails here. "ä" is refused because its bytes are not ASCII letters.
TEST(Names, LocalPartsAreDotAtomsOfAtMost64Octets) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"John.Doe", "john.doe"},
      {"a+tag", "a+tag"},
      {"x!#$%&'*+-=?^_`{|}~", "x!#$%&'*+-=?^_`{|}~"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), ""},
      {"", ""},
      {".a", ""},
      {"a.", ""},
      {"a..b", ""},
      {"a b", ""},
      {"a\"b", ""},
      {"a@b", ""},
      {"a/b", ""},
      {"a\\b", ""},
      {"ä", ""},
  };
  for (const auto& c : cases) {
    const auto got = NormalizeLocalPart(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
}

TEST(Names, TransportsHoldNothingThatBreaksAMapLookup) {
  for (const std::string good : {"virtual", "lmtp:unix:private/dovecot-lmtp",
                                 "smtp:[mx.example.net]:25", "relay:[10.0.0.1]"}) {
    EXPECT_TRUE(CheckTransport(good)) << good;
  }
  // Apart from the empty text and the one of 256 characters, each entry has a single forbidden
  // character in otherwise acceptable text, so each part of the check is tested alone.
  for (const std::string& bad :
       {std::string(), std::string("smtp: x"), std::string("smtp:x\n"), std::string("a\tb"),
        std::string("a\"b"), std::string("a'b"), std::string("a\\b"), std::string("a\x7f"),
        std::string(256, 'a')}) {
    EXPECT_FALSE(CheckTransport(bad)) << bad;
  }
}

TEST(Names, Utf8) {
  EXPECT_TRUE(ValidUtf8("ascii"));
  // Holds one character each of two, three and four bytes.
  EXPECT_TRUE(ValidUtf8("\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"));
  // In order: a missing continuation byte, an overlong NUL, a surrogate, a code point past
  // U+10FFFF, a byte that cannot lead, and a three-byte character cut short after a valid letter.
  for (const std::string bad :
       {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\xE2\x82"}) {
    EXPECT_FALSE(ValidUtf8(bad)) << bad;
  }
}

TEST(Names, FreeTextHoldsNoControlCharacter) {
  // The last byte pairs share the lead byte 0xC2 with the C1 controls but lie above 0x9F, so a
  // test of the lead byte alone would wrongly refuse them.
  for (const std::string good :
       {"", "Jöhn Dœ", "Müller & Söhne, \"the best\"", "\xC2\xA0nbsp", "\xC2\xBF?", "€ 😀"}) {
    EXPECT_FALSE(HasControl(good)) << good;
    EXPECT_TRUE(CheckText("name", good)) << good;
  }
  const std::string control = "field \"name\" must not hold control characters";
  // The NUL case gives its length, since a plain literal would end at the NUL. The final two
  // entries fail the size and UTF-8 check, which comes before the search for control characters.
  const struct {
    std::string text, error;
  } bad[] = {
      {std::string("a\0b", 3), control},
      {"a\rb", control},
      {"a\nb", control},
      {"a\tb", control},
      {"\x1b[31mred", control},
      {"a\x7f", control},
      {"\xC2\x80", control},          // U+0080
      {"next\xC2\x85line", control},  // U+0085, a line break to some readers
      {"\xC2\x9F", control},          // U+009F
      {std::string(256, 'n'), "field \"name\" must be UTF-8 text of at most 255 bytes"},
      {"\xff", "field \"name\" must be UTF-8 text of at most 255 bytes"},
  };
  for (const auto& c : bad) {
    const auto got = CheckText("name", c.text);
    ASSERT_FALSE(got) << c.text;
    // Compares only the beginning, because the message for control characters goes on with
    // examples in brackets.
    EXPECT_TRUE(got.error().message().starts_with(c.error))
        << c.text << ": " << got.error().message();
  }
}

// The two spellings of "änn", precomposed and with a combining mark, must give the same bytes, or
// one name could stand for two accounts. The Greek case shows that folding reaches beyond Latin
// letters.
TEST(Names, UsernamesFoldToOneLowerCaseComposedForm) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Admin", "admin"},
      {"ADMIN", "admin"},
      {"ops-team.2", "ops-team.2"},
      {"ÄNN", "änn"},
      {"a\xCC\x88nn", "änn"},  // a + combining diaeresis composes to ä
      {"ΣΟΦΊΑ", "σοφία"},
      {"\xFF", "\xFF"},  // not UTF-8: left as it is, for the check to refuse
  };
  for (const auto& c : cases) EXPECT_EQ(FoldUsername(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvale::ui::manage
