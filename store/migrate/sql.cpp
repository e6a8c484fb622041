/*
 * Turns table definitions into MySQL statement text by joining strings. `create_table` calls
 * `column_definition` for each column, which settles nullability for the server version before
 * asking `column_type` for the type. Foreign keys are left out of CREATE TABLE and are written as
 * separate clauses that a caller passes to `alter_table`. The version string decides both the
 * default string length and the timestamp rule.
 */
#include "store/migrate/sql.hpp"

#include <fmt/format.h>

#include "store/migrate/version.hpp"

namespace corvale::store::migrate {

using schema::Kind;

std::string quote_identifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

namespace {

// 255, or 191 for a unique or indexed string column on a server whose index keys were limited
// to 767 bytes (before MySQL 5.7.0 and MariaDB 10.2.2).
std::int64_t default_length(const Column& c, std::string_view version) {
  if (!c.unique) return 255;
  // MariaDB needs its own threshold: 10.2.1 compared with 5.7.0 would count as new and get 255
  // instead of 191.
  const bool old = is_mariadb(version) ? older_than(mariadb_number(version), "10.2.2")
                                       : older_than(version, "5.7.0");
  return old ? 191 : 255;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += quote_identifier(n);
  }
  return out;
}

}  // namespace

std::string column_type(const Column& c, std::string_view version) {
  switch (c.kind) {
    case Kind::kInt64: return "bigint";
    case Kind::kInt32: return "int";
    case Kind::kBool: return "boolean";
    case Kind::kTime: return "timestamp";
    case Kind::kBytes: return "blob";
    case Kind::kString: {
      // A given size wins over the default, even on a unique column.
      const std::int64_t size = c.size > 0 ? c.size : default_length(c, version);
      if (size <= 65535) return fmt::format("varchar({})", size);
      // Only the exact size 16777215 gives mediumtext; 65536 already gives longtext.
      return size == 16777215 ? "mediumtext" : "longtext";
    }
  }
  return {};
}

void apply_timestamp_rule(Column& c, std::string_view version) {
  // Only ever sets the flag, so a column that is already nullable stays so on any version.
  if (c.kind == Kind::kTime && (is_mariadb(version) || older_than(version, "8.0.2"))) c.nullable = true;
}

std::string column_definition(Column& c, std::string_view version) {
  // Has to run before `nullable` is read below.
  apply_timestamp_rule(c, version);
  std::string out = quote_identifier(c.name) + " " + column_type(c, version);
  if (c.increment) out += " AUTO_INCREMENT";
  out += c.nullable ? " NULL" : " NOT NULL";
  return out;
}

std::string create_table(Table& t, std::string_view version) {
  std::string out = "CREATE TABLE IF NOT EXISTS " + quote_identifier(t.name) + "(";
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += column_definition(t.columns[i], version);
  }
  // The leading comma relies on the table having at least one column.
  out += ", PRIMARY KEY(" + joined(t.primary_key) + ")";
  out += ") CHARACTER SET utf8mb4 COLLATE utf8mb4_bin";
  return out;
}

std::string foreign_key_clause(const ForeignKey& fk) {
  std::string out = quote_identifier(fk.symbol) + " FOREIGN KEY(" + joined(fk.columns) + ") REFERENCES " +
                    quote_identifier(fk.ref_table) + "(" + joined(fk.ref_columns) + ")";
  if (!fk.on_delete.empty()) out += " ON DELETE " + fk.on_delete;
  if (!fk.on_update.empty()) out += " ON UPDATE " + fk.on_update;
  return out;
}

// Clauses are inserted as they stand, so the caller quotes identifiers and passes at least one
// clause.
std::string alter_table(std::string_view table, const std::vector<std::string>& clauses) {
  std::string out = "ALTER TABLE " + quote_identifier(table) + " ";
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) out += ", ";
    out += clauses[i];
  }
  return out;
}

}  // namespace corvale::store::migrate
