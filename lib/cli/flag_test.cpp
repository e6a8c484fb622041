/*
 * Table-driven checks of the flag parser and the help block. Each case builds a fresh Vars, parses
 * its words, and compares the bound variables and positional words, or the error message, with the
 * expected ones. A new object per case matters because parsing writes into the variables and
 * nothing resets them.
 */
#include "lib/cli/flag.hpp"

#include <gtest/gtest.h>

namespace corvale::cli {
namespace {

// The flags hold pointers to this object's own members, so it must stay where it was constructed.
// The set is declared last and is therefore destroyed before the variables it points to.
struct Vars {
  bool verbose = false, all = false;
  std::string name, out;
  FlagSet set;
  Vars() {
    set.add_bool("verbose", 'v', false, "talk more", &verbose);
    set.add_bool("all", 'a', false, "everything", &all);
    set.add_string("name", 'n', "", "a name", &name);
    // Has no shorthand and a default that is not empty, so the cases can show "-" surviving when
    // the flag is not given.
    set.add_string("out", 0, "-", "where to write", &out);
  }
  // The positional words are returned as copies, so the result stays valid after the parameter is
  // gone.
  std::expected<std::vector<std::string>, base::Error> parse(std::vector<std::string> words) {
    auto flags = set.all();
    return parse_flags(flags, words);
  }
};

TEST(ParseFlags, AcceptedForms) {
  // Expected values follow the field order: verbose, all, name, out, then the positional words.
  const struct {
    std::vector<std::string> words;
    bool verbose, all;
    std::string name, out;
    std::vector<std::string> positional;
  } cases[] = {
      {{"--verbose"}, true, false, "", "-", {}},
      {{"--verbose=false", "x"}, false, false, "", "-", {"x"}},
      {{"--verbose", "false"}, true, false, "", "-", {"false"}},  // a boolean never takes the next word
      {{"-va"}, true, true, "", "-", {}},
      {{"-v=0"}, false, false, "", "-", {}},
      {{"-nbob"}, false, false, "bob", "-", {}},
      {{"-n=bob"}, false, false, "bob", "-", {}},
      {{"-n", "bob"}, false, false, "bob", "-", {}},
      {{"-vn", "bob"}, true, false, "bob", "-", {}},
      {{"--name", "a", "--name=b"}, false, false, "b", "-", {}},  // the last value wins
      {{"--name="}, false, false, "", "-", {}},
      {{"--name", "--verbose"}, false, false, "--verbose", "-", {}},
      {{"p1", "--out", "f", "p2"}, false, false, "", "f", {"p1", "p2"}},
      {{"-", "", "--", "--verbose", "-x"}, false, false, "", "-", {"-", "", "--verbose", "-x"}},
      {{"--out=a=b"}, false, false, "", "a=b", {}},
  };
  for (const auto& c : cases) {
    Vars v;
    auto r = v.parse(c.words);
    // Must come before the checks below, since *r may be read only on success. A failure here ends
    // the whole test, leaving later cases unrun.
    ASSERT_TRUE(r) << ::testing::PrintToString(c.words) << ": " << r.error().message();
    EXPECT_EQ(v.verbose, c.verbose) << ::testing::PrintToString(c.words);
    EXPECT_EQ(v.all, c.all) << ::testing::PrintToString(c.words);
    EXPECT_EQ(v.name, c.name) << ::testing::PrintToString(c.words);
    EXPECT_EQ(v.out, c.out) << ::testing::PrintToString(c.words);
    EXPECT_EQ(*r, c.positional) << ::testing::PrintToString(c.words);
  }
}

TEST(ParseFlags, BooleanWords) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parse_bool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parse_bool(f), false) << f;
  // Matching is exact: mixed case such as "tRUE" and a leading blank are refused rather than
  // normalised.
  for (const char* bad : {"", "yes", "tRUE", "2", "on", " true"}) EXPECT_EQ(parse_bool(bad), std::nullopt) << bad;
}

TEST(ParseFlags, Errors) {
  // The case "-\xc3\xa9" is one two-byte UTF-8 character. The parser takes its first byte as the
  // letter and quotes it as code point U+00C3, which is encoded as \xc3\x83, while the tail of the
  // message keeps the original bytes.
  const struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"-v="}, "unknown shorthand flag: '=' in -="},
      {{"-\xc3\xa9"}, "unknown shorthand flag: '\xc3\x83' in -\xc3\xa9"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--="}, "bad flag syntax: --="},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"-vn"}, "flag needs an argument: 'n' in -n"},
      {{"--verbose=maybe"}, "invalid argument \"maybe\" for \"-v, --verbose\" flag: expected a boolean (true or false)"},
      {{"-a=\n"}, "invalid argument \"\\n\" for \"-a, --all\" flag: expected a boolean (true or false)"},
  };
  for (const auto& c : cases) {
    Vars v;
    auto r = v.parse(c.words);
    ASSERT_FALSE(r) << ::testing::PrintToString(c.words);
    // Only the message is compared. In "-vx", for example, verbose has already been set when x
    // fails.
    EXPECT_EQ(r.error().message(), c.error) << ::testing::PrintToString(c.words);
  }
}

TEST(FlagUsages, AlignsThreeSpacesAfterTheLongestAndShowsDefaults) {
  Vars v;
  bool on = true;
  // Added last and also sorted last; its true default is printed without quotes, unlike the string
  // default "-". The false and empty defaults of the other flags are not printed.
  v.set.add_bool("zeta", 0, true, "on by default", &on);
  EXPECT_EQ(flag_usages(v.set.all()),
            "  -a, --all           everything\n"
            "  -n, --name string   a name\n"
            "      --out string    where to write (default \"-\")\n"
            "  -v, --verbose       talk more\n"
            "      --zeta          on by default (default true)\n");
}

}  // namespace
}  // namespace corvale::cli
