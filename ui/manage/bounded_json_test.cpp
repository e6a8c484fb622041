/*
 * Checks ParseBoundedJson from three sides: text it accepts must give the same value as the
 * library's own parser, text past the depth bound must fail with the depth message, and malformed
 * text within the bound must fail with the syntax message. Nested builds the deep inputs for all
 * three.
 */
#include "ui/manage/bounded_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvale::ui::manage {
namespace {

// `depth` containers one inside another, innermost `inner`: arrays, objects ({"k": ...}) or
// the two in turn, the outermost always an object as a body's is.
std::string Nested(std::size_t depth, char shape, const std::string& inner = "1") {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    // Level 0 is an object for every shape, and 'm' puts objects at even levels and arrays at odd
    // ones. Closers are gathered from the outside in and reversed at the end: depth 3 with 'a'
    // gives {"k":[[1]]}.
    const bool object = i == 0 || shape == 'o' || (shape == 'm' && i % 2 == 0);
    open += object ? "{\"k\":" : "[";
    close += object ? '}' : ']';
  }
  return open + inner + std::string(close.rbegin(), close.rend());
}

TEST(ParseBoundedJson, ReadsWhatTheLibraryReads) {
  for (const std::string& text : std::vector<std::string>{
           R"({"a": 1, "b": [true, null, "x\u00e9", -5, 18446744073709551615, 1.5e3], "c": {}})",
           R"({"k": 1, "k": 2})",  // the last value counts
           R"([[], {}, [[{"a": [1]}]]])",
           R"("text")",
           " 7 ",
           Nested(kMaxJsonDepth, 'm'),
       }) {
    const auto got = ParseBoundedJson(text, "the body");
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, nlohmann::json::parse(text)) << text;
  }
}

TEST(ParseBoundedJson, RefusesDeepNestingBeforeBuildingIt) {
  const std::string too_deep = "the body is nested more than 32 levels deep";
  // Depths are written as numbers, so a change of kMaxJsonDepth shows up here. An empty container
  // counts as a level too: 31 levels around "[]" make 32 and pass, 32 around it make 33 and fail.
  const struct {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", Nested(32, 'a'), true},
      {"objects at the limit", Nested(32, 'o'), true},
      {"mixed at the limit", Nested(31, 'm', "[]"), true},  // the empty array is level 32
      {"arrays past the limit", Nested(33, 'a'), false},
      {"objects past the limit", Nested(33, 'o'), false},
      {"mixed past the limit", Nested(33, 'm'), false},
      {"an empty array past the limit", Nested(32, 'm', "[]"), false},
      {"200,000 arrays", Nested(200000, 'a'), false},
      {"200,000 objects", Nested(200000, 'o'), false},
      {"200,000 mixed, never closed", Nested(200000, 'm').substr(0, 700000), false},
  };
  // In the cut-off case the openers alone take 600,000 characters, yet the depth message is
  // expected, because parsing stops at the 33rd container, long before the cut.
  for (const auto& c : cases) {
    const auto got = ParseBoundedJson(c.text, "the body");
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), too_deep) << c.name;
    }
  }
}

TEST(ParseBoundedJson, NamesTheTextThatIsNotJson) {
  // The last text is cut exactly after its 20 openers (10 of five characters, 10 of one), so it is
  // unfinished but within the bound. 1e400 is refused because it overflows a double.
  for (const std::string& text :
       std::vector<std::string>{"", "{nope", "{\"a\": 1} x", "{\"a\": 1e400}", "[1,]", "{\"a\" 1}",
                                "\"\xff\"", Nested(20, 'm').substr(0, 60)}) {
    const auto got = ParseBoundedJson(text, "the data");
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), "the data is not valid JSON") << text;
  }
}

}  // namespace
}  // namespace corvale::ui::manage
