#include "ui/manage/csv.hpp"

#include <gtest/gtest.h>

namespace corvale::ui::manage {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Every row of `text`, or the error of the first that cannot be read.
std::expected<Rows, base::Error> ReadAll(std::string_view text) {
  CsvReader reader(text);
  Rows rows;
  std::vector<std::string> row;
  while (true) {
    auto more = reader.Next(row);
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    rows.push_back(row);
  }
}

TEST(Csv, ReadsWhatSpreadsheetsWrite) {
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
      {"a,b\n\"\"\n", {{"a", "b"}, {""}}},
      {"x\"y,\"\"\n", {{"x\"y", ""}}},
      {"a\rb\r", {{"a"}, {"b"}}},
      {"", {}},
      {std::string(63, ',') + "\n", {std::vector<std::string>(64)}},  // as many fields as a row may have
  };
  for (const auto& c : cases) {
    const auto rows = ReadAll(c.text);
    ASSERT_TRUE(rows) << c.text << ": " << rows.error().message();
    EXPECT_EQ(*rows, c.rows) << c.text;
  }
  const struct {
    std::string text, error;
  } bad[] = {
      {"a\n\"open", "line 2: a quoted field does not end"},
      {"a\n\"two\nlines", "line 2: a quoted field does not end"},
      {"\"a\"b\n", "line 1: text after a closing quote"},
      {"a\n\"x\ny\"z\n", "line 3: text after a closing quote"},
      // A line of nothing but commas is refused at its 65th field, not read to its end.
      {"a\n" + std::string(64, ',') + "\n", "line 2: more than 64 fields"},
      {std::string(16 << 20, ','), "line 1: more than 64 fields"},
  };
  for (const auto& c : bad) {
    const auto rows = ReadAll(c.text);
    ASSERT_FALSE(rows) << c.text;
    EXPECT_EQ(rows.error().message(), c.error) << c.text;
  }
}

TEST(Csv, AReaderReusesItsRowAndStopsAfterAnError) {
  CsvReader reader("a,b,c\nd\n\"e\"x\nf\n");
  std::vector<std::string> row;
  ASSERT_TRUE(*reader.Next(row));
  EXPECT_EQ(row, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(*reader.Next(row));
  EXPECT_EQ(row, (std::vector<std::string>{"d"}));  // fewer fields than the row before
  EXPECT_FALSE(reader.Next(row));
  EXPECT_FALSE(*reader.Next(row));  // spent: the rows after the bad one are not read
}

TEST(Csv, WritesFieldsThatReadBackUnchanged) {
  std::string out;
  AppendCsvRow(out, {"plain", "with,comma", "with \"quote\"", "two\r\nlines", ""});
  EXPECT_EQ(out, "plain,\"with,comma\",\"with \"\"quote\"\"\",\"two\r\nlines\",\r\n");
  EXPECT_EQ(*ReadAll(out), (Rows{{"plain", "with,comma", "with \"quote\"", "two\r\nlines", ""}}));
}

TEST(Csv, AFormulaIsWrittenAsTextAndReadBackAsItWas) {
  const struct {
    std::string cell, written;
  } cases[] = {
      {"=1+2", "'=1+2"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"'", "''"},
      {"'=x", "''=x"},
      {"'quoted", "''quoted"},
      {"a=b", "a=b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCsvRow(out, {c.cell});
    EXPECT_EQ(out, c.written + "\r\n") << c.cell;
    const auto rows = ReadAll(out);
    ASSERT_TRUE(rows && rows->size() == 1) << c.cell;
    EXPECT_EQ(UnguardedCell((*rows)[0][0]), c.cell) << c.cell;
  }
  // A cell written by hand keeps a ' that no guard put there.
  EXPECT_EQ(UnguardedCell("'quoted"), "'quoted");
  EXPECT_EQ(UnguardedCell("it's"), "it's");
}

}  // namespace
}  // namespace corvale::ui::manage
