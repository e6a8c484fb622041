/*
 * Reads the shape of an existing table from INFORMATION_SCHEMA into an ExistingTable that a
 * definition can be compared with. read_table queries the columns first, then the indexes, then on
 * MariaDB the JSON checks, and each step relies on what the earlier ones stored. Every column row
 * goes through parse_raw_type, which turns the server's type text into a kind and size, and then
 * through read_default, which needs that kind. The first value that cannot be understood ends the
 * reading with an error, so no half-read table is returned.
 */
#include "store/migrate/existing.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/base/quote.hpp"
#include "store/migrate/version.hpp"

namespace corvale::store::migrate {

using base::Error;
using base::quote;

// The name must match exactly, case included. The pointer leads into `columns` and is good only
// until that vector changes; null means there is no such column.
const ExistingColumn* ExistingTable::column(std::string_view n) const {
  for (const auto& c : columns) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

const ExistingIndex* ExistingTable::index(std::string_view n) const {
  for (const auto& i : indexes) {
    if (i.name == n) return &i;
  }
  return nullptr;
}

namespace {

// read_column takes the values by position, so the order and number of the selected columns must
// stay in step with it.
constexpr std::string_view kColumnsQuery =
    "SELECT `column_name`, `column_type`, `is_nullable`, `column_key`, `column_default`, `extra`, "
    "`character_set_name`, `collation_name`, `numeric_precision`, `numeric_scale` FROM "
    "`INFORMATION_SCHEMA`.`COLUMNS` WHERE `TABLE_SCHEMA` = (SELECT DATABASE()) AND `TABLE_NAME` = ?";
// The sort by `seq_in_index` matters: read_indexes appends columns as the rows come, and
// change_set compares the primary key in order.
constexpr std::string_view kIndexesQuery =
    "SELECT `index_name`, `column_name`, `sub_part`, `non_unique`, `seq_in_index` FROM "
    "`INFORMATION_SCHEMA`.`STATISTICS` WHERE `TABLE_SCHEMA` = (SELECT DATABASE()) AND `TABLE_NAME` = ? "
    "ORDER BY `index_name`, `seq_in_index`";
// MySQL's own CHECK_CONSTRAINTS has no `TABLE_NAME`, MariaDB's has, so this query is for MariaDB
// alone.
constexpr std::string_view kChecksQuery =
    "SELECT `CONSTRAINT_NAME` FROM `INFORMATION_SCHEMA`.`CHECK_CONSTRAINTS` WHERE `CONSTRAINT_SCHEMA` = "
    "(SELECT DATABASE()) AND `TABLE_NAME` = ? AND `CHECK_CLAUSE` LIKE ?";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal integer, the whole text.
template <typename Int>
std::expected<Int, Error> parse_int(std::string_view s) {
  Int value{};
  // from_chars stops at the first character that is no digit, so `end` must be checked to refuse
  // "12x". It reports overflow through `ec`, takes no leading blank or "+", and refuses "-1" for
  // an unsigned type.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::unexpected(Error(fmt::format("parsing {}: not a decimal number", quote(s))));
  }
  return value;
}

// Splits a type text into its words and numbers: "int(10) unsigned" gives int, 10, unsigned.
// Separators in a row, like the bracket and the blank here, leave no empty piece.
std::vector<std::string> pieces(std::string_view raw) {
  std::vector<std::string> out;
  std::string current;
  for (char c : raw) {
    if (c == ' ' || c == '(' || c == ')' || c == ',') {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before it is filled again.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

// Decides by the first piece of the type text, the base name, and uses the other pieces for size
// and sign. A base name not handled here, such as year, is an error, so a table with such a column
// cannot be read.
std::expected<RawType, Error> parse_raw_type(std::string_view raw, std::string_view version,
                                             std::optional<std::int64_t> precision,
                                             std::optional<std::int64_t> scale) {
  const auto parts = pieces(raw);
  RawType t;
  // An empty text leaves an empty base, which matches nothing below and ends as an unknown type.
  t.base = parts.empty() ? std::string() : parts[0];
  const std::string& base = t.base;
  auto size_from = [&](const std::string& text) -> std::expected<std::int64_t, Error> {
    auto n = parse_int<std::int64_t>(text);
    if (!n) return std::unexpected(Error(fmt::format("converting {} size to int: {}", base, n.error().message()), n.error()));
    return *n;
  };

  if (base == "tinyint" || base == "smallint" || base == "mediumint" || base == "int" || base == "bigint") {
    std::int64_t size = 0;
    // Covers four spellings: "int", "int unsigned", "int(10)" and "int(10) unsigned". The word
    // must be tested before the plain two-piece case, which would try to read "unsigned" as a
    // number and fail.
    if (parts.size() == 2 && parts[1] == "unsigned") {
      t.is_unsigned = true;
    } else if (parts.size() == 3) {
      t.is_unsigned = true;
      auto n = size_from(parts[1]);
      if (!n) return std::unexpected(n.error());
      size = *n;
    } else if (parts.size() == 2) {
      auto n = size_from(parts[1]);
      if (!n) return std::unexpected(n.error());
      size = *n;
    }
    const bool u = t.is_unsigned;
    if (base == "tinyint") {
      // The number in brackets is a display width, not a capacity, so it is not kept in `t.size`;
      // it only makes tinyint(1) a boolean.
      t.kind = size == 1 ? ExistingKind::kBool : (u ? ExistingKind::kUint8 : ExistingKind::kInt8);
    } else if (base == "smallint") {
      t.kind = u ? ExistingKind::kUint16 : ExistingKind::kInt16;
    } else if (base == "bigint") {
      t.kind = u ? ExistingKind::kUint64 : ExistingKind::kInt64;
    } else {
      // Takes mediumint together with int, so existing_type renders both as "int".
      t.kind = u ? ExistingKind::kUint32 : ExistingKind::kInt32;
    }
    return t;
  }
  if (base == "varchar" || base == "char" || base == "binary" || base == "varbinary") {
    if (parts.size() > 1) {
      auto n = size_from(parts[1]);
      if (!n) return std::unexpected(n.error());
      t.size = *n;
    }
    if (base == "varchar") {
      t.kind = ExistingKind::kString;
    } else if (base == "char") {
      // Only char(36) is taken for a UUID; another char, such as char(10), becomes kOther. The
      // size has done its work here and is cleared.
      t.kind = t.size == 36 ? ExistingKind::kUuid : ExistingKind::kOther;
      t.size = 0;
    } else {
      t.kind = ExistingKind::kBytes;
    }
    return t;
  }
  // For text and blob types the size is the largest length the type holds; 0 marks a type that has
  // no size to compare.
  const struct {
    std::string_view name;
    ExistingKind kind;
    std::int64_t size;
  } fixed[] = {
      {"text", ExistingKind::kString, 65535},        {"mediumtext", ExistingKind::kString, 16777215},
      {"longtext", ExistingKind::kString, 2147483647}, {"tinyblob", ExistingKind::kBytes, 255},
      {"blob", ExistingKind::kBytes, 65535},         {"mediumblob", ExistingKind::kBytes, 16777215},
      {"longblob", ExistingKind::kBytes, 4294967295}, {"date", ExistingKind::kTime, 0},
      {"time", ExistingKind::kTime, 0},              {"datetime", ExistingKind::kTime, 0},
      {"timestamp", ExistingKind::kTime, 0},         {"json", ExistingKind::kJson, 0},
      {"float", ExistingKind::kFloat64, 0},          {"double", ExistingKind::kFloat64, 0},
      {"point", ExistingKind::kOther, 0},            {"polygon", ExistingKind::kOther, 0},
      {"linestring", ExistingKind::kOther, 0},       {"geometry", ExistingKind::kOther, 0},
  };
  for (const auto& f : fixed) {
    // Only the base is compared, so "datetime(6)" is found as "datetime"; the 6 stays in the
    // column's raw type, from which existing_type renders it.
    if (base == f.name) {
      t.kind = f.kind;
      t.size = f.size;
      return t;
    }
  }
  if (base == "decimal" || base == "numeric") {
    t.kind = ExistingKind::kFloat64;
    // Builds the type anew from the catalogue's numeric columns: precision 10 and scale 2 give
    // "decimal(10,2)". Without a precision `written` stays empty and existing_type falls back to
    // the raw text.
    if (precision) t.written = fmt::format("{}({},{})", base, *precision, scale.value_or(0));
    return t;
  }
  if (base == "enum") {
    // Works on the raw text, as `pieces` would tear apart values that contain blanks, commas or
    // brackets.
    std::string_view values = raw;
    if (values.starts_with("enum(")) values.remove_prefix(5);
    if (values.ends_with(")")) values.remove_suffix(1);
    if (values.empty()) return std::unexpected(Error(fmt::format("mysql: unexpected enum type: {}", quote(raw))));
    // Cuts at each quote-comma-quote and trims the quotes left at the ends. For 'a','b' the
    // separator is found at 2, so the first piece is 'a without its closing quote, trimmed to a;
    // the search goes on at 5 with b', trimmed to b.
    for (std::size_t at = 0;;) {
      const auto next = values.find("','", at);
      std::string_view v = values.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
      while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
      while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
      t.enum_values.emplace_back(v);
      if (next == std::string_view::npos) break;
      at = next + 3;
    }
    t.kind = ExistingKind::kEnum;
    return t;
  }
  return std::unexpected(Error(fmt::format("unknown column type {} for version {}", quote(base), quote(version))));
}

// Checks that a default fits the column's kind and returns its text unchanged; nullopt means there
// is no default to compare. Parsed numbers are thrown away, so their spelling stays the server's.
std::expected<std::optional<std::string>, Error> read_default(const RawType& type, std::string_view column,
                                                              std::string_view value) {
  // MariaDB reports a default of NULL as the word itself, where MySQL gives an SQL NULL.
  if (lower(value) == "null") return std::nullopt;
  const std::string text(value);
  auto failed = [&](std::string_view what, const Error& cause) {
    return std::unexpected(
        Error(fmt::format("scanning {} value for column {}: {}", what, quote(column), cause.message()), cause));
  };
  switch (type.kind) {
    case ExistingKind::kTime:
      return std::nullopt;  // time defaults are not compared
    case ExistingKind::kInt8: case ExistingKind::kInt16: case ExistingKind::kInt32: case ExistingKind::kInt64:
      if (auto n = parse_int<std::int64_t>(value); !n) return failed("int", n.error());
      return text;
    case ExistingKind::kUint8: case ExistingKind::kUint16: case ExistingKind::kUint32: case ExistingKind::kUint64:
      // Parsed as unsigned so that values above the signed 64-bit maximum, which bigint unsigned
      // allows, are accepted.
      if (auto n = parse_int<std::uint64_t>(value); !n) return failed("uint", n.error());
      return text;
    case ExistingKind::kFloat64: {
      char* end = nullptr;
      const std::string copy = text;
      std::strtod(copy.c_str(), &end);
      // strtod stops quietly at the first character it cannot use, so the whole text counts as a
      // number only if `end` reached its end.
      if (copy.empty() || end != copy.c_str() + copy.size()) {
        return failed("float", Error(fmt::format("parsing {}: not a number", quote(value))));
      }
      return text;
    }
    case ExistingKind::kBool:
      for (std::string_view b : {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"}) {
        if (value == b) return text;
      }
      return failed("bool", Error(fmt::format("parsing {}: not a truth value", quote(value))));
    case ExistingKind::kUuid:
      if (value.find("()") != std::string_view::npos) return std::nullopt;  // a function, not a value
      return text;
    case ExistingKind::kJson: case ExistingKind::kEnum: case ExistingKind::kString: case ExistingKind::kBytes:
      return text;
    // A column of this kind, char(10) for example, can be read only while it has no default; with
    // one it ends in the error below.
    case ExistingKind::kOther:
      break;
  }
  return std::unexpected(Error(fmt::format("unsupported default type: other default to {}", quote(value))));
}

namespace {

std::string text_or_empty(const std::optional<std::string>& v) { return v.value_or(std::string()); }

// Turns one row of kColumnsQuery into a column. Name and type must be there; a NULL key or extra
// becomes an empty string, and a NULL in `is_nullable` counts as not nullable.
std::expected<ExistingColumn, Error> read_column(const Row& row, std::string_view version) {
  if (row.size() != 10) {
    return std::unexpected(Error(fmt::format("scanning column description: expected 10 values, got {}", row.size())));
  }
  if (!row[0]) return std::unexpected(Error("scanning column description: the column name is NULL"));
  ExistingColumn c;
  c.name = *row[0];
  c.raw_type = text_or_empty(row[1]);
  if (c.raw_type.empty()) return std::unexpected(Error(fmt::format("missing type information for column {}", quote(c.name))));
  c.nullable = row[2] && *row[2] == "YES";
  c.key = text_or_empty(row[3]);
  c.unique = c.key == "UNI";
  c.extra = text_or_empty(row[5]);
  std::optional<std::int64_t> precision, scale;
  // Precision and scale are NULL for columns that are not numeric, so a missing value is skipped
  // and not an error.
  for (auto [value, target] : {std::pair{&row[8], &precision}, std::pair{&row[9], &scale}}) {
    if (!*value) continue;
    auto n = parse_int<std::int64_t>(**value);
    if (!n) return std::unexpected(Error("scanning column description: " + n.error().message(), n.error()));
    *target = *n;
  }
  // Must come before the default, whose check depends on the kind found here.
  auto type = parse_raw_type(c.raw_type, version, precision, scale);
  if (!type) return std::unexpected(type.error());
  c.type = std::move(*type);
  // An SQL NULL leaves `default_value` empty, the same result as a default that read_default
  // drops.
  if (row[4]) {
    auto d = read_default(c.type, c.name, *row[4]);
    if (!d) return std::unexpected(d.error());
    c.default_value = std::move(*d);
  }
  return c;
}

// Gathers the rows, one for each column of an index, into whole indexes. It needs `t.columns`
// filled already, because a primary-key column is looked up there.
std::expected<void, Error> read_indexes(const Rows& rows, ExistingTable& t) {
  for (const Row& row : rows) {
    if (row.size() != 5 || !row[0] || !row[1] || !row[3]) {
      return std::unexpected(Error("scanning index description: expected index name, column, sub_part, non_unique "
                                   "and seq_in_index"));
    }
    const std::string& index = *row[0];
    const std::string& column = *row[1];
    std::int64_t sub_part = 0;
    // `sub_part` is NULL when the whole column is indexed, which is stored as 0; an index on the
    // first 10 characters stores 10.
    if (row[2]) {
      auto n = parse_int<std::int64_t>(*row[2]);
      if (!n) return std::unexpected(Error("scanning index description: " + n.error().message(), n.error()));
      sub_part = *n;
    }
    auto non_unique = parse_int<std::int64_t>(*row[3]);
    if (!non_unique) {
      return std::unexpected(Error("scanning index description: " + non_unique.error().message(), non_unique.error()));
    }
    // The primary key goes into `primary_key` alone, so `index("PRIMARY")` finds nothing.
    if (index == "PRIMARY") {
      if (t.column(column) == nullptr) {
        return std::unexpected(Error(fmt::format("missing primary-key column: {}", quote(column))));
      }
      t.primary_key.push_back(column);
      continue;
    }
    ExistingIndex* idx = nullptr;
    for (auto& i : t.indexes) {
      if (i.name == index) idx = &i;
    }
    if (idx == nullptr) {
      // push_back may move the vector's elements, so the pointer is taken from back() afterwards
      // and used for this row only.
      t.indexes.push_back({.name = index, .unique = *non_unique == 0});
      idx = &t.indexes.back();
    }
    // `columns` and `prefix_lengths` grow together: entry i of one belongs to entry i of the
    // other.
    idx->columns.push_back(column);
    idx->prefix_lengths.push_back(sub_part > 0 ? sub_part : 0);
  }
  return {};
}

}  // namespace

// A name that matches no table yields no rows and so an empty ExistingTable, not an error; the
// caller has to know that the table exists.
std::expected<ExistingTable, Error> read_table(Transaction& tx, std::string_view version, std::string_view name) {
  ExistingTable t;
  t.name = std::string(name);
  const std::vector<std::string> table_arg{t.name};

  auto columns = tx.query(kColumnsQuery, table_arg);
  if (!columns) return std::unexpected(Error("mysql: reading table description " + columns.error().message(), columns.error()));
  for (const Row& row : *columns) {
    auto c = read_column(row, version);
    if (!c) return std::unexpected(c.error().wrap("mysql"));
    t.columns.push_back(std::move(*c));
  }

  auto indexes = tx.query(kIndexesQuery, table_arg);
  if (!indexes) return std::unexpected(Error("mysql: reading index description " + indexes.error().message(), indexes.error()));
  // Comes after the columns are stored, or every primary-key column would be reported missing.
  if (auto r = read_indexes(*indexes, t); !r) return std::unexpected(r.error().wrap("mysql"));

  // MariaDB keeps JSON as longtext with a json_valid() check named like the column.
  const bool has_longtext = std::any_of(t.columns.begin(), t.columns.end(),
                                        [](const ExistingColumn& c) { return c.raw_type == "longtext"; });
  // The third query is sent only when a longtext column on MariaDB could be JSON in disguise.
  if (is_mariadb(version) && has_longtext) {
    auto checks = tx.query(kChecksQuery, std::vector<std::string>{t.name, "json_valid(%)"});
    if (!checks) return std::unexpected(Error("mysql: query table constraints " + checks.error().message(), checks.error()));
    for (const Row& row : *checks) {
      if (row.size() != 1 || !row[0]) {
        return std::unexpected(Error("mysql: scan table constraints: expected one constraint name"));
      }
      for (auto& c : t.columns) {
        // Both the raw type and the name must agree, so a json_valid() check under another name
        // leaves the column a string. The default was read while the column still counted as a
        // string, which does no harm, as read_default treats both kinds alike.
        if (c.raw_type == "longtext" && c.name == *row[0]) c.type.kind = ExistingKind::kJson;
      }
    }
  }
  return t;
}

}  // namespace corvale::store::migrate
