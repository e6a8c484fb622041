/*
 * Checks the CSV reader against expected rows and error texts, and the writer by its exact output
 * and by reading that output back.
 */
#include "ui/manage/csv.hpp"

#include <gtest/gtest.h>

namespace corvale::ui::manage {
namespace {

using Rows = std::vector<std::vector<std::string>>;

TEST(Csv, ReadsWhatSpreadsheetsWrite) {
  // The byte order mark is a literal of its own because a hex escape takes in every hex digit
  // after it, and the "a" would join the last escape.
  const struct {
    std::string text;
    Rows rows;
  } cases[] = {
      {"a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"\xEF\xBB\xBF"
       "a\n",
       {{"a"}}},
      {"\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\"\n", {{"x,y", "say \"hi\"", "two\nlines"}}},
      {"a,,\n", {{"a", "", ""}}},
      {"a\n\nb\n", {{"a"}, {""}, {"b"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto rows = ParseCsv(c.text);
    // Stops at the first text that fails to parse, since `*rows` below needs a value.
    ASSERT_TRUE(rows) << c.text << ": " << rows.error().message();
    EXPECT_EQ(*rows, c.rows) << c.text;
  }
  EXPECT_EQ(ParseCsv("a\n\"open").error().message(), "line 2: a quoted field does not end");
  EXPECT_EQ(ParseCsv("\"a\"b\n").error().message(), "line 1: text after a closing quote");
}

TEST(Csv, WritesFieldsThatReadBackUnchanged) {
  std::string out;
  AppendCsvRow(out, {"plain", "with,comma", "with \"quote\"", "two\r\nlines", ""});
  EXPECT_EQ(out, "plain,\"with,comma\",\"with \"\"quote\"\"\",\"two\r\nlines\",\r\n");
  EXPECT_EQ(*ParseCsv(out), (Rows{{"plain", "with,comma", "with \"quote\"", "two\r\nlines", ""}}));
}

}  // namespace
}  // namespace corvale::ui::manage
