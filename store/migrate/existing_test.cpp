/*
 * Pins down how a column's type text becomes a kind, size and sign, and which default texts are
 * kept, dropped or refused for that kind. Each accepted row of the type table also goes back
 * through existing_type, so reading and rendering are checked against each other. The table of
 * defaults parses its type first and hands the result to read_default, so its types have to be
 * readable ones. Everything works on plain strings, without a transaction.
 */
#include "store/migrate/existing.hpp"

#include <gtest/gtest.h>

#include "store/migrate/changeset.hpp"

namespace corvale::store::migrate {
namespace {

using K = ExistingKind;

TEST(RawTypes, KindSizeSignAndRendering) {
  const struct {
    std::string raw;
    K kind;
    std::int64_t size;
    bool is_unsigned;
    // An empty rendering marks a row that must fail to parse; its kind, size and sign are then not
    // looked at.
    std::string rendered;
  } cases[] = {
      {"tinyint(1)", K::kBool, 0, false, "boolean"},
      {"tinyint(4)", K::kInt8, 0, false, "tinyint"},
      {"tinyint(3) unsigned", K::kUint8, 0, true, "tinyint unsigned"},
      {"smallint(6)", K::kInt16, 0, false, "smallint"},
      {"smallint unsigned", K::kUint16, 0, true, "smallint unsigned"},
      {"mediumint(9)", K::kInt32, 0, false, "int"},
      {"int", K::kInt32, 0, false, "int"},
      {"int(10) unsigned", K::kUint32, 0, true, "int unsigned"},
      {"bigint(20)", K::kInt64, 0, false, "bigint"},
      {"bigint(20) unsigned", K::kUint64, 0, true, "bigint unsigned"},
      {"bigint(20) unsigned zerofill", K::kInt64, 0, false, "bigint"},  // four pieces: no size, signed
      {"varchar(255)", K::kString, 255, false, "varchar(255)"},
      {"varchar(70000)", K::kString, 70000, false, "longtext"},
      {"text", K::kString, 65535, false, "text"},
      {"mediumtext", K::kString, 16777215, false, "mediumtext"},
      {"longtext", K::kString, 2147483647, false, "longtext"},
      {"char(36)", K::kUuid, 0, false, "char(36) binary"},
      {"char(10)", K::kOther, 0, false, "char(10)"},
      {"binary(16)", K::kBytes, 16, false, "tinyblob"},
      {"varbinary(300)", K::kBytes, 300, false, "blob"},
      {"tinyblob", K::kBytes, 255, false, "tinyblob"},
      {"blob", K::kBytes, 65535, false, "blob"},
      {"mediumblob", K::kBytes, 16777215, false, "mediumblob"},
      {"longblob", K::kBytes, 4294967295, false, "longblob"},
      {"DATETIME(6)", K::kOther, 0, false, ""},  // base names are compared as the server writes them
      {"datetime(6)", K::kTime, 0, false, "datetime(6)"},
      {"json", K::kJson, 0, false, "json"},
      {"enum('a','b c')", K::kEnum, 0, false, "enum('a', 'b c')"},
      {"double", K::kFloat64, 0, false, "double"},
      {"float", K::kFloat64, 0, false, "float"},
      {"point", K::kOther, 0, false, "point"},
  };
  for (const auto& c : cases) {
    auto t = parse_raw_type(c.raw, "10.11.19-MariaDB");
    if (c.rendered.empty()) {
      EXPECT_FALSE(t) << c.raw;
      continue;
    }
    // A failed assertion ends the whole test rather than this row, since the lines below
    // dereference the result.
    ASSERT_TRUE(t) << c.raw << ": " << t.error().message();
    EXPECT_EQ(t->kind, c.kind) << c.raw;
    EXPECT_EQ(t->size, c.size) << c.raw;
    EXPECT_EQ(t->is_unsigned, c.is_unsigned) << c.raw;
    // The size decides the rendered name for strings and bytes: varchar(70000) keeps size 70000
    // but comes back as longtext, and binary(16) comes back as tinyblob.
    ExistingColumn col{.name = "c", .raw_type = c.raw, .type = *t};
    EXPECT_EQ(existing_type(col, "10.11.19-MariaDB"), c.rendered) << c.raw;
  }
  // Precision and scale travel beside the text, as the server reports them in columns of their
  // own.
  auto decimal = parse_raw_type("decimal(10,2)", "8.0.28", 10, 2);
  ASSERT_TRUE(decimal);
  EXPECT_EQ(decimal->kind, K::kFloat64);
  // The raw text is in capitals and the expected rendering is not, so a rendering that merely
  // copied raw_type would fail here.
  ExistingColumn d{.name = "d", .raw_type = "DECIMAL(10,2)", .type = *decimal};
  EXPECT_EQ(existing_type(d, "8.0.28"), "decimal(10,2)");
  // The version matters when rendering too: json stays json for the MariaDB version above but
  // becomes longblob for 5.7.7.
  auto json = parse_raw_type("json", "5.7.7");
  ExistingColumn j{.name = "j", .raw_type = "json", .type = *json};
  EXPECT_EQ(existing_type(j, "5.7.7"), "longblob");
}

TEST(RawTypes, BadInput) {
  const struct {
    // Messages are compared whole. They quote and escape the offending text, so the single byte
    // 0xff shows up as \xff.
    std::string raw, error;
  } cases[] = {
      {"tinytext", "unknown column type \"tinytext\" for version \"8.0.28\""},
      {"", "unknown column type \"\" for version \"8.0.28\""},
      {"int(x)", "converting int size to int: parsing \"x\": not a decimal number"},
      {"varchar(99999999999999999999)", "converting varchar size to int: parsing \"99999999999999999999\": not a decimal number"},
      {"enum()", "mysql: unexpected enum type: \"enum()\""},
      {"\xff(1)", "unknown column type \"\\xff\" for version \"8.0.28\""},
  };
  for (const auto& c : cases) {
    auto t = parse_raw_type(c.raw, "8.0.28");
    ASSERT_FALSE(t) << c.raw;
    EXPECT_EQ(t.error().message(), c.error) << c.raw;
  }
}

TEST(Defaults, ReadPerKind) {
  const struct {
    std::string raw, value;
    // With an empty error, nullopt means that the default was read successfully and dropped, as
    // for NULL, a time column or uuid() on a char(36).
    std::optional<std::string> kept;
    std::string error;
  } cases[] = {
      {"bigint(20)", "NULL", std::nullopt, ""},
      {"bigint(20)", "null", std::nullopt, ""},
      {"bigint(20)", "-5", "-5", ""},
      {"bigint(20)", "5.5", std::nullopt, "scanning int value for column \"c\": parsing \"5.5\": not a decimal number"},
      {"int(10) unsigned", "-1", std::nullopt, "scanning uint value for column \"c\": parsing \"-1\": not a decimal number"},
      {"double", "1.5e3", "1.5e3", ""},
      {"double", "x", std::nullopt, "scanning float value for column \"c\": parsing \"x\": not a number"},
      {"tinyint(1)", "1", "1", ""},
      {"tinyint(1)", "2", std::nullopt, "scanning bool value for column \"c\": parsing \"2\": not a truth value"},
      {"timestamp", "current_timestamp()", std::nullopt, ""},
      {"char(36)", "uuid()", std::nullopt, ""},
      {"varchar(10)", "'x'", "'x'", ""},
      {"point", "POINT(0 0)", std::nullopt, "unsupported default type: other default to \"POINT(0 0)\""},
  };
  for (const auto& c : cases) {
    auto t = parse_raw_type(c.raw, "8.0.28");
    ASSERT_TRUE(t) << c.raw;
    // The column name has no influence on the outcome here; it is passed so that the messages can
    // name it.
    auto d = read_default(*t, "c", c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << c.raw << " " << c.value << ": " << d.error().message();
      // Two layers are involved: d says whether reading succeeded, and *d is itself optional, so a
      // dropped default is a success holding nullopt.
      EXPECT_EQ(*d, c.kept) << c.raw << " " << c.value;
    } else {
      ASSERT_FALSE(d) << c.raw << " " << c.value;
      EXPECT_EQ(d.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvale::store::migrate
