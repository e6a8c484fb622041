/*
 * Checks that a JSON object and a posted form with the same fields give the same typed values
 * through Input, and that a wrong value yields a message naming its field. The readers answer in
 * layers: an error, then whether the field was given, then, for the nullable ones, whether it is
 * null. That is why the expectations dereference twice for a value and once to ask whether a field
 * was given.
 */
#include "ui/manage/input.hpp"

#include <gtest/gtest.h>

namespace corvale::ui::manage {
namespace {

TEST(Input, ReadsJsonAndFormsAlike) {
  const auto json = Input::FromJson(nlohmann::json::parse(
      R"({"username": "ann", "super": true, "quota": 10, "domains": ["a.com", "b.com"], "name": null})"));
  ASSERT_TRUE(json);
  // `super` comes as 0 and then 1, and the last one counts. The `+` decodes to a space, so the
  // domains arrive as "a.com, b.com" and split in two.
  const Input form = Input::FromForm(
      *http::ParseForm("csrf=x&username=ann&super=0&super=1&quota=10&domains=a.com,+b.com&name="));
  for (const Input* in : {&*json, &form}) {
    EXPECT_EQ(**in->Text("username"), "ann");
    EXPECT_EQ(**in->Bool("super"), true);
    EXPECT_EQ(**in->Number("quota", 0, 100), 10);
    EXPECT_EQ(**in->TextList("domains"), (std::vector<std::string>{"a.com", "b.com"}));
    EXPECT_EQ(**in->NullableText("name"), std::nullopt);
    EXPECT_FALSE(*in->Text("missing"));
    EXPECT_FALSE(in->Has("csrf"));
  }
}

TEST(Input, NamesTheFieldThatIsWrong) {
  // `big` is 2^64 - 1, too large for a signed 64-bit integer but still a whole number, so the
  // range message is expected.
  const auto in = Input::FromJson(nlohmann::json::parse(
      R"({"username": 5, "super": "yes", "quota": 1.5, "big": 18446744073709551615, "domains": [1], "x": 1})"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Text("username").error().message(), "field \"username\" must be a text");
  EXPECT_EQ(in->Bool("super").error().message(), "field \"super\" must be true or false");
  EXPECT_EQ(in->Number("quota", 0, 10).error().message(), "field \"quota\" must be a whole number");
  EXPECT_EQ(in->Number("big", 0, 10).error().message(), "field \"big\" must be from 0 to 10");
  EXPECT_EQ(in->TextList("domains").error().message(), "field \"domains\" must be a list of texts");
  EXPECT_EQ(in->OnlyKnown({"username", "super", "quota", "big", "domains"}).error().message(),
            "field \"x\" is unknown");
  const Input form = Input::FromForm(*http::ParseForm("quota=-3&n=12a&b=maybe"));
  EXPECT_EQ(form.Number("quota", 0, 10).error().message(), "field \"quota\" must be from 0 to 10");
  EXPECT_EQ(form.Number("n", 0, 100).error().message(), "field \"n\" must be a whole number");
  EXPECT_EQ(form.Bool("b").error().message(), "field \"b\" must be true or false");
  EXPECT_FALSE(Input::FromJson(nlohmann::json::array()));
}

}  // namespace
}  // namespace corvale::ui::manage
