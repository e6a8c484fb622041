/*
 * Checks the seven readers against tables of inputs: a Good row pairs a text with the exact tree
 * wanted, a Bad row pairs a text with a fragment of the error message. A test hands its table and
 * a reader to ExpectGood or ExpectBad, which call the reader through the common Reader pointer
 * type. Inputs built with repeat lie on both sides of the 256-level limit, and kLong stretches a
 * line to a megabyte. The tests share nothing but constants, so their order does not matter. The
 * last test checks the lookup by name, comparing function pointers instead of reading any text.
 */
#include "lib/config/readers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "lib/config/test_values.hpp"

namespace corvale::config {
namespace {

using test::B;
using test::Dump;
using test::F;
using test::I;
using test::L;
using test::M;
using test::N;
using test::S;

// A row that must be read. The wanted tree is a Map, not a Value, because a reader returns the
// top-level mapping itself.
struct Good {
  std::string name;
  std::string text;
  Map want;
};

struct Bad {
  std::string name;
  std::string text;
  std::string message;  // a fragment the error must contain; empty: any error
};

// Builds the deep inputs: repeat("[", 3) + repeat("]", 3) gives "[[[]]]", three lists of which the
// innermost is empty. A count of zero or less gives an empty text.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The input as printed in a failure message: long inputs are cut.
std::string shown(const std::string& text) {
  // The cut counts bytes, so it can split a multi-byte character. For "k: " + kLong + "\n" the
  // first 200 bytes are shown, then "...(1048580 bytes)".
  return text.size() <= 200
             ? text
             : text.substr(0, 200) + "...(" + std::to_string(text.size()) + " bytes)";
}

// Compares whole trees, so a key too many fails a row just as a missing one does.
void ExpectGood(Reader read, const std::vector<Good>& cases) {
  for (const Good& c : cases) {
    auto got = read(c.text);
    // ASSERT returns from this helper, so the rows after a refused one do not run; going on would
    // dereference a result that holds an error. The streamed text is evaluated only on failure,
    // which is why error() may stand here.
    ASSERT_TRUE(got.has_value()) << c.name << "\ninput: " << shown(c.text)
                                 << "\nerror: " << got.error().message();
    // EXPECT, unlike the ASSERT above, lets the later rows run after a mismatch.
    EXPECT_EQ(*got, c.want) << c.name << "\ninput: " << shown(c.text)
                            << "\ngot:  " << Dump(Value(*got)) << "\nwant: " << Dump(Value(c.want));
  }
}

// The mirror of ExpectGood. Errors are told apart by their text alone, so rewording a message in a
// reader means rewording the fragments in the tables.
void ExpectBad(Reader read, const std::vector<Bad>& cases) {
  for (const Bad& c : cases) {
    auto got = read(c.text);
    // An accepted input ends the table here, because error() below needs a result without a value.
    // The *got in the failure text is evaluated only when a value does exist.
    ASSERT_FALSE(got.has_value()) << c.name << "\ninput: " << shown(c.text)
                                  << "\ngot: " << Dump(Value(*got));
    // For an empty fragment find returns 0, not npos, so such a row passes with whatever error
    // came back.
    EXPECT_NE(got.error().message().find(c.message), std::string::npos)
        << c.name << "\ninput: " << shown(c.text) << "\nerror: " << got.error().message()
        << "\nwant a message containing: " << c.message;
  }
}

// Spelled out here rather than taken from detail::too_deep_message(), so a changed wording makes
// these tests fail. The 256 goes with the counts of 255 and 256 passed to repeat below: a new
// limit has to change them together.
const std::string kDeep = "nesting deeper than 256 levels";
// 1 << 20 is 1048576 bytes, with no line break or quote among them. The parentheses matter: braces
// would select the constructor that takes a list of characters.
const std::string kLong(1 << 20, 'x');  // a line of a megabyte

// A value holding bytes that are not UTF-8.
const std::string kNotUtf8 = "k = \"\xC3\x28\"\n";

// The typing rows follow resolve_plain: 0o17 is 1 * 8 + 7 = 15 and 0x1F is 31, while
// 99999999999999999999 has only digits but does not fit in 64 bits and so stays text. Quotes or a
// !!str tag keep a scalar out of resolve_plain altogether. Plain keys pass through it too and are
// then printed, so 1.50 becomes the key "1.5" and 0x10 becomes "16".
TEST(ReadYaml, GoodInput) {
  // The row with quotes inside also exercises check_last_quote. Its last quoted scalar is '\',
  // where the backslash must not count as an escape, or the closing quote would be skipped and
  // good input refused. The apostrophe in don't is not at the start of its scalar, so note_quote
  // ignores it.
  ExpectGood(
      read_yaml,
      {
          {"empty document", "", {}},
          {"only a comment", "# nothing here\n", {}},
          {"null document", "~\n", {}},
          {"plain scalars typed by the core schema",
           "s: text\nq: \"123\"\ni: 42\nneg: -17\nplus: +3\noct: 0o17\nhex: 0x1F\nf: 1.5\n"
           "e: 1e3\ndot: .5\nb: true\nB: FALSE\nn: ~\nnull2: null\nempty:\ninf: -.inf\n"
           "word: yes\nversion: 1.2.3\nbig: 99999999999999999999\nsingle: '7'\ntagged: !!str 8\n",
           {{"s", S("text")},
            {"q", S("123")},
            {"i", I(42)},
            {"neg", I(-17)},
            {"plus", I(3)},
            {"oct", I(15)},
            {"hex", I(31)},
            {"f", F(1.5)},
            {"e", F(1000)},
            {"dot", F(0.5)},
            {"b", B(true)},
            {"B", B(false)},
            {"n", N()},
            {"null2", N()},
            {"empty", N()},
            {"inf", F(-INFINITY)},
            {"word", S("yes")},
            {"version", S("1.2.3")},
            {"big", S("99999999999999999999")},
            {"single", S("7")},
            {"tagged", S("8")}}},
          {"nesting and lists keep keys as written",
           "Outer:\n  Inner:\n    Leaf: 1\nlist:\n  - Key: v\n  - 2\n",
           {{"Outer", M({{"Inner", M({{"Leaf", I(1)}})}})},
            {"list", L({M({{"Key", S("v")}}), I(2)})}}},
          {"keys that are not texts become texts",
           "1: one\ntrue: t\n1.50: x\n0x10: hex\nnested:\n  2: two\n",
           {{"1", S("one")},
            {"true", S("t")},
            {"1.5", S("x")},
            {"16", S("hex")},
            {"nested", M({{"2", S("two")}})}}},
          {"quoted scalars with quotes inside",
           "a: \"x \\\" y\"\nb: 'it''s'\nc: don't\nd: \"\"\ne: '\\'\n",
           {{"a", S("x \" y")}, {"b", S("it's")}, {"c", S("don't")}, {"d", S("")}, {"e", S("\\")}}},
          {"flow collections",
           "{a: [1, two], b: {c: d}}",
           {{"a", L({I(1), S("two")})}, {"b", M({{"c", S("d")}})}}},
          {"block scalars",
           "lit: |\n  line1\n  line2\nfold: >\n  a\n  b\n",
           {{"lit", S("line1\nline2\n")}, {"fold", S("a b\n")}}},
          {"aliases copy the anchored value",
           "base: &b {x: 1}\ncopy: *b\n",
           {{"base", M({{"x", I(1)}})}, {"copy", M({{"x", I(1)}})}}},
          {"only the first document", "a: 1\n---\nb: 2\n", {{"a", I(1)}}},
          {"a very long value", "k: " + kLong + "\n", {{"k", S(kLong)}}},
      });
}

// In the converter the value of k has depth 1, so the innermost of 255 lists has depth 255 and
// still passes the check depth >= kMaxDepth.
TEST(ReadYaml, GoodInputAtTheNestingLimit) {
  // The top-level mapping and 255 lists below it: the deepest accepted tree.
  auto got = read_yaml("k: " + repeat("[", 255) + repeat("]", 255));
  // The tree is not compared, only its acceptance; should it be refused, error() supplies the
  // message.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // One more pair puts the innermost list at depth 256, which the check refuses. A DeepRecursion
  // thrown by the parser is reported with the same text, so the assertion holds whichever of the
  // two stops first.
  auto deeper = read_yaml("k: " + repeat("[", 256) + repeat("]", 256));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_NE(deeper.error().message().find(kDeep), std::string::npos) << deeper.error().message();
}

TEST(ReadYaml, BadInput) {
  std::string block_deep;
  // Line i is indented by i blanks, so each k holds the mapping on the next line: 300 nested
  // mappings without a single bracket. The last k has no value.
  for (int i = 0; i < 300; ++i) block_deep += std::string(i, ' ') + "k:\n";
  // The multiplying aliases run out of budget, not depth. The text has 226 bytes, so the budget is
  // 64 * 226 + 1024 = 15488 values. List a costs 9, b 1 + 8 * 9 = 73, c 585 and d 4681, together
  // 5348; e would need 37449 more and fails partway. The alias that contains itself is the
  // opposite case: it uses one value per level and meets the depth limit first.
  ExpectBad(read_yaml,
            {
                {"top level is a list", "- a\n- b\n", "top level is not a mapping"},
                {"top level is a scalar", "just text\n", "top level is not a mapping"},
                {"unterminated flow mapping", "{a: [1, 2", "line 1"},
                {"unterminated double-quoted text", "a: 1\nb: \"abc\nc: 1\n",
                 "line 2, column 4: unterminated quoted scalar"},
                {"unterminated single-quoted text", "a: 'abc\nb: 1\n", ""},
                {"unterminated quoted key", "a: 1\n\"b: 1\n", "unterminated quoted scalar"},
                {"mapping where a list item goes on", "a:\n  - x\n  b: 1\n", "line 3"},
                {"duplicate key", "a: 1\na: 2\n", "duplicate key \"a\""},
                {"key that is a list", "? [a, b]\n: c\n", "key must be a scalar"},
                {"flow nesting past the limit", "a: " + repeat("[", 300) + repeat("]", 300), kDeep},
                {"flow nesting far past the limit", repeat("[", 100000), kDeep},
                {"block nesting past the limit", block_deep, kDeep},
                {"list items nested on one line", "a:\n" + repeat("- ", 50000) + "x\n", kDeep},
                {"alias that contains itself", "a: &x [*x]\n", kDeep},
                {"aliases that multiply",
                 "a: &a [x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a]\n"
                 "c: &c [*b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c]\n"
                 "e: &e [*d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e]\n",
                 "too many values"},
                {"unknown alias", "a: *nowhere\n", ""},
                {"not UTF-8", "k: \"\xC3\x28\"\n", "invalid UTF-8"},
                {"unterminated text on a long line", "k: \"" + kLong, ""},
            });
}

// JSON rows differ from YAML in two ways worth keeping in mind: a repeated key is accepted and the
// later value wins, and an integer beyond the signed 64-bit range becomes a double instead of
// text.
TEST(ReadJson, GoodInput) {
  ExpectGood(read_json,
             {
                 {"every kind of value",
                  R"({"s":"x","i":-3,"u":18446744073709551615,"f":2.5,"b":false,"n":null,)"
                  R"("l":[1,"two",{"K":"v"}],"o":{"p":{"q":1}}})",
                  {{"s", S("x")},
                   {"i", I(-3)},
                   {"u", F(18446744073709551615.0)},
                   {"f", F(2.5)},
                   {"b", B(false)},
                   {"n", N()},
                   {"l", L({I(1), S("two"), M({{"K", S("v")}})})},
                   {"o", M({{"p", M({{"q", I(1)}})}})}}},
                 {"escapes",
                  R"({"e":"\u00e9\ud83d\ude00\n\"\\/"})",
                  {{"e", S("\xC3\xA9\xF0\x9F\x98\x80\n\"\\/")}}},
                 {"a key given twice keeps the last", R"({"a":1,"a":2})", {{"a", I(2)}}},
                 {"byte order mark and blanks", "\xEF\xBB\xBF \n{ }\n ", {}},
                 {"nesting up to the limit",
                  "{\"k\":" + repeat("[", 255) + repeat("]", 255) + "}",
                  {{"k",
                    [] {
                      // Starts from the innermost, empty list.
                      Value v = L({});
                      // 254 wrappings around the first list make 255 lists, and the top-level
                      // object is the 256th level.
                      for (int i = 0; i < 254; ++i) v = L({v});
                      return v;
                    }()}}},
                 {"a very long value", "{\"k\":\"" + kLong + "\"}", {{"k", S(kLong)}}},
             });
}

// Positions count from 1: in {"a":} the closing brace, where a value should stand, is column 6.
// Rows with an empty message require no more than a refusal.
TEST(ReadJson, BadInput) {
  // 1e999 is beyond the largest double, about 1.8e308, and must be an error, not infinity. 256
  // lists inside the object make 257 levels, one more than the good table's deepest row. The bytes
  // C3 28 are not UTF-8, since C3 must be followed by a byte from 80 to BF.
  ExpectBad(read_json, {
                           {"empty text", "", "unexpected end of input"},
                           {"top level is a list", "[1, 2]", "top level is not an object"},
                           {"top level is a text", "\"text\"", "top level is not an object"},
                           {"missing value", R"({"a":})", "line 1, column 6"},
                           {"unterminated object", R"({"a":1)", "unexpected end of input"},
                           {"unterminated text", R"({"a":"abc})", ""},
                           {"trailing comma", R"({"a":1,})", ""},
                           {"comment", "{// note\n}", ""},
                           {"text after the value", R"({"a":1} x)", ""},
                           {"number out of range", R"({"a":1e999})", ""},
                           {"lone surrogate escape", R"({"a":"\ud800"})", ""},
                           {"nesting past the limit",
                            "{\"k\":" + repeat("[", 256) + repeat("]", 256) + "}", kDeep},
                           {"nesting far past the limit", repeat("[", 100000), kDeep},
                           {"not UTF-8", "{\"k\":\"\xC3\x28\"}", ""},
                           {"unterminated text on a long line", "{\"k\":\"" + kLong, ""},
                       });
}

// Besides the values, these rows guard the pass before the parser against refusing good input. 300
// brackets in a string, or 300 dots in a quoted key, would exceed the limit if they were counted
// as nesting. The 300 floats do the same for dots inside bare values.
TEST(ReadToml, GoodInput) {
  // In the multi-line string, the first character after each line-ending backslash is rewritten:
  // \xC3\xA9 becomes \U000000E9 and \xEF\xBB\x8C becomes \U0000FECC. The parser turns them back,
  // so the tree shows no trace of it. The second accented letter of that word does not follow a
  // backslash and is left alone. For '''x''''' the pass takes three of the five quotes as the
  // closing ones and two as text.
  ExpectGood(
      read_toml,
      {
          {"empty document", "", {}},
          {"tables and values",
           "title = \"x\"\n[server]\nhost = 'h'\nport = 8080\n[server.tls]\nenabled = true\n"
           "ratio = 0.5\n",
           {{"title", S("x")},
            {"server", M({{"host", S("h")},
                          {"port", I(8080)},
                          {"tls", M({{"enabled", B(true)}, {"ratio", F(0.5)}})}})}}},
          {"dotted keys, inline tables, arrays of tables",
           "a.b.c = 1\nt = {x = 1, y.z = \"s\"}\n[[items]]\nname = \"one\"\n[[items]]\nname = "
           "\"two\"\n",
           {{"a", M({{"b", M({{"c", I(1)}})}})},
            {"t", M({{"x", I(1)}, {"y", M({{"z", S("s")}})}})},
            {"items", L({M({{"name", S("one")}}), M({{"name", S("two")}})})}}},
          {"dates and times become text",
           "dt = 1979-05-27T07:32:00Z\nd = 1979-05-27\nt = 07:32:00\nsp = [1979-05-27 07:32:00]\n",
           {{"dt", S("1979-05-27T07:32:00Z")},
            {"d", S("1979-05-27")},
            {"t", S("07:32:00")},
            {"sp", L({S("1979-05-27T07:32:00")})}}},
          {"multi-line strings ending in quotes",
           "s = \"\"\"a \"b\" \"\"\"\"\nl = '''x'''''\n",
           {{"s", S("a \"b\" \"")}, {"l", S("x''")}}},
          // Brackets, braces and dots inside strings, quoted keys and comments are no nesting.
          {"nesting characters inside strings and comments",
           "s = \"" + repeat("[", 300) + "\"\nl = '" + repeat("{", 300) + "'\nm = \"\"\"\n" +
               repeat("[.\n", 300) + "\"\"\"\n\"" + repeat("a.", 300) + "\" = 1\n# " +
               repeat("[", 300) + "\n",
           {{"s", S(repeat("[", 300))},
            {"l", S(repeat("{", 300))},
            {"m", S(repeat("[.\n", 300))},
            {repeat("a.", 300), I(1)}}},
          {"non-ASCII in strings, quoted keys and comments",
           "\"cl\xC3\xA9\" = 'valeur \xC3\xA9' # commentaire \xC3\xA9\n"
           "s = \"\"\"a \\\n   \xC3\xA9t\xC3\xA9 \\\n\n  \xEF\xBB\x8C\"\"\"\n"
           "l = [\"\xC3\xA9\", '\xC3\xA8']\nt = { k = \"\xC3\xA9\" }\nb = true # \xC3\xA9\n",
           {{"cl\xC3\xA9", S("valeur \xC3\xA9")},
            {"s", S("a \xC3\xA9t\xC3\xA9 \xEF\xBB\x8C")},
            {"l", L({S("\xC3\xA9"), S("\xC3\xA8")})},
            {"t", M({{"k", S("\xC3\xA9")}})},
            {"b", B(true)}}},
          {"byte order mark", "\xEF\xBB\xBFk = 1\n", {{"k", I(1)}}},
          {"many floats in one array",
           "a = [" + repeat("1.5, ", 300) + "]\n",
           {{"a",
             [] {
               // The comma after the last float adds no element, so exactly 300 are wanted.
               List l(300, F(1.5));
               return Value(l);
             }()}}},
          {"a very long value", "k = \"" + kLong + "\"\n", {{"k", S(kLong)}}},
      });
}

// For the deep rows the limit is met in the pass, before the parser can recurse. A plain dotted
// key fails at its 257th dot. A header fails at its 255th, because its bound adds 2: one for the
// table itself and one in case it is an array of tables.
TEST(ReadToml, BadInput) {
  // The row of dotted keys in inline tables has few brackets, yet its depth grows by 52 a round:
  // the array after x has depth 1, the next arrays 53, 105, 157 and 209. The fifth inline table is
  // at 210, and its 47th dot gives 257. In 4-q"..." the quote stands inside a bare value and opens
  // no string, so the character after it counts as outside one. The row with a lone \xC3 after a
  // line-ending backslash needs the UTF-8 check to come before the rewriting.
  ExpectBad(
      read_toml,
      {
          {"missing value", "a = \n", "line 1"},
          {"unterminated text", "a = \"x\n", "line 1"},
          {"unterminated header", "[a\n", ""},
          {"key defined twice", "a = 1\na = 2\n", "line 2"},
          {"unterminated array", "a = [1,", ""},
          {"missing key", "= 1\n", ""},
          {"arrays nested past the limit", "a = " + repeat("[", 300) + repeat("]", 300), kDeep},
          {"dotted key far past the limit", repeat("a.", 100000) + "a = 1\n", kDeep},
          {"header far past the limit", "[" + repeat("a.", 100000) + "a]\n", kDeep},
          {"inline tables far past the limit", repeat("a = {", 100000) + repeat("}", 100000),
           kDeep},
          {"dotted keys inside nested inline tables",
           "x = [\n" + repeat("{" + repeat("k.", 50) + "k = [\n", 10), kDeep},
          {"non-ASCII after a value", "a = 1\xC3\xA9\n", "line 1, column 6: non-ASCII character"},
          {"non-ASCII bare key", "\xC3\xA9 = 1\n", "non-ASCII character"},
          {"non-ASCII in a header", "[a.\xC3\xA9]\n", "non-ASCII character"},
          {"non-ASCII escape in a multi-line string", "s = \"\"\"\\\xC3\xA9\"\"\"\n",
           "invalid escape sequence"},
          {"non-ASCII after a backslash and a blank", "a = \"\"\"\\ \xEF\xB3\xBF\"\"\"\n",
           "invalid escape sequence"},
          {"the same in a key", "  a.\"\"\"\\ \xEF\xB3\xBF \\\\\\1\"", "invalid escape sequence"},
          {"quote inside a malformed value", "a = 4-q\"\xD2\x90\"\n", "non-ASCII character"},
          {"brackets inside a malformed value", "d = 0{k = \"\xEF\xB6\xBF\"}\n",
           "non-ASCII character"},
          {"non-ASCII where the parser tests for blanks",
           "dt = 1a.b979-0d2.ccer1a\xEF\xBB\x8C 5-a.b.*c[\n", "non-ASCII character"},
          {"not UTF-8", kNotUtf8, "invalid UTF-8"},
          {"not UTF-8 where a character would be rewritten", "s = \"\"\"\\\n  \xC3\"\"\"\n",
           "invalid UTF-8"},
          {"unterminated text on a long line", "k = \"" + kLong, ""},
      });
}

// Values in this format are untyped: 1 is wanted as the text "1". Dots in a key nest, and on a
// clash between a text and a mapping the later line wins, in either order.
TEST(ReadProperties, GoodInput) {
  ExpectGood(
      read_properties,
      {
          {"separators",
           "a=1\nb: 2\nc 3\nd\t=\t4\n  e = five  \nf=g=h\n",
           {{"a", S("1")},
            {"b", S("2")},
            {"c", S("3")},
            {"d", S("4")},
            {"e", S("five  ")},
            {"f", S("g=h")}}},
          {"comments and blank lines", "# c\n! c\n\n   # indented\n\t\nk=v\n", {{"k", S("v")}}},
          {"a comment line does not continue", "# note \\\nk=v\n", {{"k", S("v")}}},
          {"continuation lines", "list = a,\\\n      b,\\\n      c\n", {{"list", S("a,b,c")}}},
          {"an even number of backslashes ends the line",
           "path = C:\\\\\nnext = 1\n",
           {{"path", S("C:\\")}, {"next", S("1")}}},
          {"escapes",
           "tab = a\\tb\nnl = a\\nb\nu = \\u00e9\\uD83D\\uDE00\nkey\\ with\\ spaces = x\n"
           "k\\=eq = y\ncolon\\:k = z\nplain = \\q\n",
           {{"tab", S("a\tb")},
            {"nl", S("a\nb")},
            {"u", S("\xC3\xA9\xF0\x9F\x98\x80")},
            {"key with spaces", S("x")},
            {"k=eq", S("y")},
            {"colon:k", S("z")},
            {"plain", S("q")}}},
          {"dotted keys nest",
           "a.b = 1\na.c = 2\nx.y.z = deep\n",
           {{"a", M({{"b", S("1")}, {"c", S("2")}})}, {"x", M({{"y", M({{"z", S("deep")}})}})}}},
          {"a mapping replaces an earlier text", "a = 1\na.b = 2\n", {{"a", M({{"b", S("2")}})}}},
          {"a text replaces an earlier mapping", "a.b = 2\na = 1\n", {{"a", S("1")}}},
          {"a key given twice keeps the last", "k = 1\nk = 2\n", {{"k", S("2")}}},
          {"empty values", "k =\nj\n", {{"k", S("")}, {"j", S("")}}},
          {"line endings", "a=1\r\nb=2\rc=3", {{"a", S("1")}, {"b", S("2")}, {"c", S("3")}}},
          {"nesting up to the limit", repeat("a.", 255) + "a = v\n",
           [] {
             // The innermost value is a text here, not a list, so it adds no level.
             Value v = S("v");
             // 255 times "a." and a final "a" are 256 key parts, one mapping for each.
             for (int i = 0; i < 256; ++i) v = M({{"a", v}});
             // The outermost value is a mapping after the loop, so map() may be dereferenced; the
             // row takes a copy of it.
             return *v.map();
           }()},
          {"a very long value", "k = " + kLong + "\n", {{"k", S(kLong)}}},
      });
}

// 256 times "a." plus the last "a" makes 257 mappings, one past the limit. The row of 100000 parts
// demands the same error far beyond it.
TEST(ReadProperties, BadInput) {
  ExpectBad(read_properties,
            {
                {"short \\u escape", "k = \\u12\n", "line 1: malformed \\uXXXX escape"},
                {"\\u escape with a non-hex digit", "a = 1\nk = \\u00G0\n", "line 2: malformed"},
                {"lone high surrogate", "k = \\uD800x\n", "unpaired surrogate"},
                {"lone low surrogate", "k = \\uDC00\n", "unpaired surrogate"},
                {"malformed escape in a key", "\\uXYZW = 1\n", "malformed"},
                {"nesting past the limit", repeat("a.", 256) + "a = v\n", kDeep},
                {"nesting far past the limit", repeat("a.", 100000) + "a = v\n", kDeep},
                {"not UTF-8", "a = 1\nk = \xC3\x28\n", "line 2, column 5: invalid UTF-8"},
                {"malformed escape at the end of a long line", "k = " + kLong + "\\u", "malformed"},
            });
}

// Names stay flat, so a.b is one key, unlike in the properties format. The word export is a prefix
// only when a blank and a name follow; in export=2 it is the name.
TEST(ReadDotenv, GoodInput) {
  // In an unquoted value # starts a comment only after a blank, so val#not-a-comment is kept
  // whole, and blanks at the end are dropped. Single quotes keep \n as two characters. Double
  // quotes decode the known escapes but leave \x with its backslash, where the properties reader
  // would drop it.
  ExpectGood(
      read_dotenv,
      {
          {"forms of lines",
           "A=1\nexport B=two\n# comment\n\nC = spaced  \nD=\"quoted # not a comment\"\n"
           "E='single $X \\n'\nG=val # comment\nH=val#not-a-comment\nI=\nexport\tJ=tab\n",
           {{"A", S("1")},
            {"B", S("two")},
            {"C", S("spaced")},
            {"D", S("quoted # not a comment")},
            {"E", S("single $X \\n")},
            {"G", S("val")},
            {"H", S("val#not-a-comment")},
            {"I", S("")},
            {"J", S("tab")}}},
          {"double-quoted escapes",
           "F=\"esc\\n\\t\\\"q\\\"\\$\\\\ \\x\"\n",
           {{"F", S("esc\n\t\"q\"$\\ \\x")}}},
          {"quoted values span lines",
           "K=\"line1\nline2\"\nL='a\nb'\n",
           {{"K", S("line1\nline2")}, {"L", S("a\nb")}}},
          {"comment after a quoted value", "K='v' # note\n", {{"K", S("v")}}},
          {"names with dots stay flat", "a.b=1\nexport=2\n", {{"a.b", S("1")}, {"export", S("2")}}},
          {"a name given twice keeps the last", "A=1\nA=2\n", {{"A", S("2")}}},
          {"line endings", "A=1\r\nB=2\r\n", {{"A", S("1")}, {"B", S("2")}}},
          {"a very long value", "K=" + kLong + "\n", {{"K", S(kLong)}}},
      });
}

TEST(ReadDotenv, BadInput) {
  // JUSTNAME has eight letters, so the missing "=" is reported at column 9. After the seven
  // characters of "export " the name is missing at column 8, the end of the text, which the reader
  // must report without reading past it.
  ExpectBad(
      read_dotenv,
      {
          {"a name alone", "A=1\nJUSTNAME\n", "line 2, column 9: expected \"=\" after JUSTNAME"},
          {"export without a value", "export A\n", "expected \"=\""},
          {"name starting with a digit", "1A=x\n", "expected a variable name"},
          {"no name", "=x\n", "expected a variable name"},
          {"unterminated double quote", "A=\"open\nB=2\n", "line 1, column 3: unterminated"},
          {"unterminated single quote", "A='open", "unterminated"},
          {"text after a quoted value", "A=\"x\" y\n", "unexpected text after quoted value"},
          {"export at the end of the text", "A=1\nexport ",
           "line 2, column 8: expected a variable name"},
          {"not UTF-8", "A=\xFF\n", "invalid UTF-8"},
          {"unterminated quote on a long line", "A=\"" + kLong, "unterminated"},
      });
}

// The tree has one level: section and name are joined into one key such as "server.host", and no
// mapping is made for the section. An entry before any header is filed under DEFAULT.
TEST(ReadIni, GoodInput) {
  // A ; or # starts a comment inside a line only behind a blank, so x;y is a whole value and "e =
  // ; ..." is an empty one. The first = or : splits, which keeps the later colons of a URL in the
  // value. A section that comes back continues the earlier one, and its later a = 3 replaces a =
  // 1.
  ExpectGood(
      read_ini,
      {
          {"sections and entries",
           "top = 1\n[server]\nhost = h\nport: 8080\n; comment\n# comment\n[db]\n"
           "dsn = \"u:p@tcp(h)/d\"  ; note\nempty =\nq = 'a ; b'\n",
           {{"DEFAULT.top", S("1")},
            {"server.host", S("h")},
            {"server.port", S("8080")},
            {"db.dsn", S("u:p@tcp(h)/d")},
            {"db.empty", S("")},
            {"db.q", S("a ; b")}}},
          {"inline comments need a blank before them",
           "[s]\na = x ; c\nb = x;y\nc = x #c\nd = x#y\ne = ; only a comment\n",
           {{"s.a", S("x")},
            {"s.b", S("x;y")},
            {"s.c", S("x")},
            {"s.d", S("x#y")},
            {"s.e", S("")}}},
          {"the first separator splits",
           "[s]\nk = a=b\nurl: http://h:1\nm = a:b\n",
           {{"s.k", S("a=b")}, {"s.url", S("http://h:1")}, {"s.m", S("a:b")}}},
          {"repeated sections and keys",
           "[s]\na = 1\n[t]\nb = 2\n[s]\na = 3\n",
           {{"s.a", S("3")}, {"t.b", S("2")}}},
          {"header with blanks and a comment",
           "[ my section ] ; c\nk = v\n",
           {{"my section.k", S("v")}}},
          {"line endings and byte order mark", "\xEF\xBB\xBF[s]\r\nk = v\r\n", {{"s.k", S("v")}}},
          {"a very long value", "[s]\nk = " + kLong + "\n", {{"s.k", S(kLong)}}},
      });
}

// A quoted value must close on its own line here, unlike in dotenv. The bytes E2 82 begin a
// three-byte character that the line break cuts short.
TEST(ReadIni, BadInput) {
  // The blank inside [ ] is trimmed before the test for an empty name, so it is refused like an
  // empty header. The last row needs a useful message even when the line at fault is a megabyte
  // long.
  ExpectBad(
      read_ini,
      {
          {"unterminated header", "[s]\nk = v\n[open\n", "line 3: unterminated section header"},
          {"empty header", "[ ]\n", "empty section name"},
          {"text after a header", "[s] k = v\n", "unexpected text after section header"},
          {"entry without a separator", "[s]\nnovalue\n", "line 2: expected name = value"},
          {"entry without a name", "[s]\n= v\n", "missing name"},
          {"unterminated quoted value", "[s]\nk = \"open\n", "unterminated quoted value"},
          {"text after a quoted value", "[s]\nk = \"a\" b\n", "unexpected text after quoted value"},
          {"not UTF-8", "[s]\nk = \xE2\x82\n", "invalid UTF-8"},
          {"long line without a separator", kLong + "\n", "expected name = value"},
      });
}

// Labels nest: service "web" and service "db" merge into one mapping with two children, while a
// dotted key such as j.k stays flat. Repeated blocks are merged, but a repeated attribute is
// replaced.
TEST(ReadHcl, GoodInput) {
  // A leading zero means octal: 0755 is 7 * 64 + 5 * 8 + 5 = 493. Quotes inside ${...} do not end
  // the string, and the interpolation is kept as text. <<- removes the closing marker's
  // indentation, four blanks in the first example, so "      b" keeps two. In the later example
  // the marker has two blanks but the line with b has one, and then nothing is removed from any
  // line.
  ExpectGood(
      read_hcl,
      {
          {"empty document", "", {}},
          {"attributes",
           "a = 1\nb = \"s\"\nc = true\nd = false\ne = 1.5\nf = -2\ng = 0x1F\nh = 0755\ni = 1e3\n"
           "\"quoted key\" = 2\nj.k = 3\n",
           {{"a", I(1)},
            {"b", S("s")},
            {"c", B(true)},
            {"d", B(false)},
            {"e", F(1.5)},
            {"f", I(-2)},
            {"g", I(31)},
            {"h", I(493)},
            {"i", F(1000)},
            {"quoted key", I(2)},
            {"j.k", I(3)}}},
          {"blocks and labels",
           "service \"web\" {\n  port = 80\n}\nservice \"db\" {\n  port = 5432\n}\n"
           "provider { region = \"x\" }\nmulti \"a\" \"b\" { k = \"v\" }\n",
           {{"service", M({{"web", M({{"port", I(80)}})}, {"db", M({{"port", I(5432)}})}})},
            {"provider", M({{"region", S("x")}})},
            {"multi", M({{"a", M({{"b", M({{"k", S("v")}})}})}})}}},
          {"lists and objects",
           "l = [1, \"two\", [3], { k = \"v\" },]\no = { x = 1, y = { z = 2 } }\nempty = []\n",
           {{"l", L({I(1), S("two"), L({I(3)}), M({{"k", S("v")}})})},
            {"o", M({{"x", I(1)}, {"y", M({{"z", I(2)}})}})},
            {"empty", L({})}}},
          {"comments",
           "# a\n// b\n/* c\n d */ k = \"v\" # tail\nj = 1 // tail\n",
           {{"k", S("v")}, {"j", I(1)}}},
          {"escapes and interpolations",
           "s = \"a\\\"b\\\\c\\n\\u00e9\\U0001F600\"\ni = \"${var.x} and ${lookup(m, \"k\")}\"\n",
           {{"s", S("a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80")},
            {"i", S("${var.x} and ${lookup(m, \"k\")}")}}},
          {"heredocs",
           "h = <<EOF\nline1\n  line2\nEOF\nd = <<-EOT\n    a\n      b\n\n    EOT\n"
           "w = <<EOF\r\nx\r\nEOF\r\n",
           {{"h", S("line1\n  line2\n")}, {"d", S("a\n  b\n\n")}, {"w", S("x\n")}}},
          {"indented heredoc whose lines are not all indented",
           "d = <<-EOT\n  a\n b\n  EOT\n",
           {{"d", S("  a\n b\n")}}},
          {"repeated blocks merge, repeated attributes keep the last",
           "a { x = 1 }\na { y = 2 }\nk = 1\nk = 2\n",
           {{"a", M({{"x", I(1)}, {"y", I(2)}})}, {"k", I(2)}}},
          {"items separated by commas", "a = 1, b = 2\n", {{"a", I(1)}, {"b", I(2)}}},
          {"nesting up to the limit",
           "k = " + repeat("[", 255) + repeat("]", 255),
           {{"k",
             [] {
               // The same tree as in the JSON limit row: this list is the innermost of 255.
               Value v = L({});
               // Together with the top-level mapping that holds k, the result is 256 levels deep.
               for (int i = 0; i < 254; ++i) v = L({v});
               return v;
             }()}}},
          {"a very long value", "k = \"" + kLong + "\"\n", {{"k", S(kLong)}}},
      });
}

// HCL is stricter than the other formats about numbers: the 20-digit integer that YAML keeps as
// text is an error here, as are 1x, 08 and a lone minus.
TEST(ReadHcl, BadInput) {
  ExpectBad(
      read_hcl,
      {
          {"missing value", "a = \n", "expected a value before the end"},
          {"unterminated text", "a = \"open", "line 1, column 5: unterminated string"},
          {"text broken by a newline", "a = \"new\nline\"\n", "unterminated string"},
          {"unterminated heredoc", "a = <<EOF\nno end\n", "unterminated heredoc"},
          {"heredoc marker followed by text", "a = <<EOF junk\nx\nEOF\n", "must end its line"},
          {"heredoc without a marker", "a = <<\nx\n", "needs a marker"},
          {"unterminated comment", "a = 1 /* open", "line 1, column 7: unterminated comment"},
          {"list without commas", "a = [1 2]", "expected \",\" or \"]\""},
          {"unterminated list", "a = [1,", "before the end"},
          {"unterminated block", "a { b = 1", "expected \"}\""},
          {"stray closing brace", "}", "unexpected \"}\""},
          {"labels on an attribute", "a \"b\" = 1", "after block labels"},
          {"key without = or {", "a 1", "expected \"=\" or \"{\""},
          {"bare word as a value", "a = bare", "unexpected identifier \"bare\""},
          {"number run into letters", "a = 1x", "invalid number"},
          {"octal with an 8", "a = 08", "invalid number"},
          {"integer out of range", "a = 99999999999999999999", "out of range"},
          {"unknown escape", "a = \"\\q\"", "unknown escape"},
          {"surrogate escape", "a = \"\\ud800\"", "invalid code point"},
          {"short \\u escape", "a = \"\\u12\"", "4 hex digits"},
          {"lone minus", "a = -", "invalid number"},
          {"lone slash", "a = /", "unexpected character '/'"},
          {"unexpected character", "a = 1\n@", "line 2, column 1: unexpected character '@'"},
          {"lists nested past the limit", "k = " + repeat("[", 256) + repeat("]", 256), kDeep},
          {"objects nested far past the limit", repeat("a = {", 100000), kDeep},
          {"labels past the limit", "b " + repeat("\"l\" ", 300) + "{}", kDeep},
          {"not UTF-8", kNotUtf8, "invalid UTF-8"},
          {"unterminated text on a long line", "k = \"" + kLong, "unterminated string"},
      });
}

// Twelve names must give their reader and six near misses must give nullptr: other letter case, an
// empty name, an unknown one, a leading dot and a trailing blank. The dot matters to callers, who
// have to strip it from a file's extension first.
TEST(ReaderFor, NamesTheTwelveExtensionsExactly) {
  // A null want means that the name is not supported.
  struct Case {
    std::string format;
    Reader want;
  };
  // Written out in full instead of looping over kExtensions, so that the test also notices a name
  // paired with the wrong reader.
  const std::vector<Case> cases = {
      {"json", read_json},
      {"toml", read_toml},
      {"yaml", read_yaml},
      {"yml", read_yaml},
      {"properties", read_properties},
      {"props", read_properties},
      {"prop", read_properties},
      {"hcl", read_hcl},
      {"tfvars", read_hcl},
      {"dotenv", read_dotenv},
      {"env", read_dotenv},
      {"ini", read_ini},
      {"YAML", nullptr},
      {"Json", nullptr},
      {"", nullptr},
      {"txt", nullptr},
      {".yaml", nullptr},
      {"yaml ", nullptr},
  };
  // The rows are independent, so EXPECT is enough and one run lists every wrong name.
  for (const Case& c : cases) {
    // Function pointers print as bare addresses at best, so the quoted name is what identifies a
    // failing row; the quotes make "" and "yaml " readable.
    EXPECT_EQ(reader_for(c.format), c.want) << '"' << c.format << '"';
  }
}

}  // namespace
}  // namespace corvale::config
