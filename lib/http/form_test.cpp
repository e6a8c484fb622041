/*
 * Checks the form and cookie functions on plain strings and hand-filled requests, with no server
 * running. Parsed pairs are compared through Joined, which writes them in order as bracketed text,
 * so order and repeated names count too.
 */
#include "lib/http/form.hpp"

#include <gtest/gtest.h>

#include "lib/http/request.hpp"

namespace corvale::http {
namespace {

std::string Joined(const Values& v) {
  std::string out;
  for (const auto& [k, val] : v.pairs()) out += "[" + k + "=" + val + "]";
  return out;
}

TEST(Form, ReadsPairsInOrder) {
  // The expected text with NUL bytes needs its length of 8 given, since the string would otherwise
  // stop at the first NUL.
  const struct {
    std::string text, pairs;
  } cases[] = {
      {"a=1&b=two+words&c=%2F%41&d=%2B", "[a=1][b=two words][c=/A][d=+]"},
      {"a=1&a=2", "[a=1][a=2]"},
      {"&&x&y=", "[x=][y=]"},
      {"n%00ul=%00", std::string("[n\0ul=\0]", 8)},
      {"k=%E2%82%AC", "[k=\xE2\x82\xAC]"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto v = ParseForm(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(Joined(*v), c.pairs) << c.text;
  }
  // The escapes are cut off after no digit or one digit, or have letters that are not hexadecimal;
  // the last one sits in a name instead of a value.
  for (const std::string bad : {"a=%", "a=%4", "a=%zz", "%g1=x"}) {
    const auto v = ParseForm(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().message(), "invalid escape in form data");
  }
  const auto v = ParseForm("a=1&b=2&a=3");
  EXPECT_EQ(v->Get("a"), "1");
  EXPECT_EQ(v->All("a"), (std::vector<std::string_view>{"1", "3"}));
  EXPECT_FALSE(v->Has("c"));
  EXPECT_EQ(v->GetOr("c", "none"), "none");
}

TEST(Form, EscapedValuesReadBackUnchanged) {
  // Contains the characters ParseForm treats specially, a three-byte UTF-8 character and a line
  // break.
  const std::string hostile = "/domains?q=a&after=b c+d%/\xE2\x82\xAC\r\n";
  const std::string escaped = EscapeFormValue(hostile);
  // npos means that no character outside the listed set was found; the percent sign is allowed as
  // the start of an escape.
  EXPECT_EQ(escaped.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
            std::string::npos)
      << escaped;
  EXPECT_EQ(ParseForm("next=" + escaped)->Get("next"), hostile);
}

TEST(Form, ReadsOnlyUrlencodedBodies) {
  Request r;
  r.body = "x=1";
  r.headers.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(FormOf(r)->Get("x"), "1");
  r.headers.Set("Content-Type", "application/json");
  // The body is still x=1, but another type gives an empty set and not an error.
  EXPECT_FALSE(FormOf(r)->Has("x"));
  r.raw_query = "q=a%20b";
  EXPECT_EQ(QueryOf(r)->Get("q"), "a b");
}

TEST(Cookies, FindsTheNamedCookie) {
  Request r;
  r.headers.Add("Cookie", "a=1; session=abc.def ;x");
  r.headers.Add("Cookie", "q=\"quoted\"");
  EXPECT_EQ(CookieOf(r, "session"), "abc.def");
  EXPECT_EQ(CookieOf(r, "q"), "quoted");
  EXPECT_EQ(CookieOf(r, "a"), "1");
  // x has no equals sign and so is no cookie; sess is merely the beginning of a name.
  EXPECT_FALSE(CookieOf(r, "x"));
  EXPECT_FALSE(CookieOf(r, "sess"));
}

TEST(Cookies, FormatsSetCookieAndRefusesWhatCannotBeSent) {
  Cookie c{.name = "corvale_session",
           .value = "abc.DEF-_",
           .max_age = std::chrono::hours(12),
           .secure = true};
  // Twelve hours are 43200 seconds.
  EXPECT_EQ(*FormatSetCookie(c),
            "corvale_session=abc.DEF-_; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Lax");
  c.max_age = std::chrono::seconds(-5);
  c.secure = false;
  EXPECT_EQ(*FormatSetCookie(c),
            "corvale_session=abc.DEF-_; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // Each value has a character outside the cookie octets; the one with the line break would
  // otherwise start a header of its own.
  for (const std::string bad : {"a;b", "a b", "a\r\nSet-Cookie: x=1", "a\"", "a,b"}) {
    EXPECT_FALSE(FormatSetCookie(Cookie{.name = "n", .value = bad})) << bad;
  }
  EXPECT_FALSE(FormatSetCookie(Cookie{.name = "a=b", .value = "v"}));
  EXPECT_FALSE(FormatSetCookie(Cookie{.name = "", .value = "v"}));
}

}  // namespace
}  // namespace corvale::http
