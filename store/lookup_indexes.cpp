/*
 * Finds, checks and creates the indexes on the columns that hold names. The columns are taken once
 * from the migration schema, and the functions for the catalogue, for duplicates and for the
 * creation work from them or from a column the caller passes. Each runs its statement on its own
 * through detail::RunAlone, so nothing holds the table still between a look for duplicates and the
 * creation of an index.
 */
#include "store/lookup_indexes.hpp"

#include <array>

#include "lib/mysql/error_code.hpp"
#include "store/entity.hpp"
#include "store/migrate/schema.hpp"
#include "store/statements.hpp"

namespace corvale::store {

using base::Error;

namespace {

// Takes the column from the schema's own table, so that a renamed column shows up here and not in
// SQL text. Inconsistent() must not return: `c` is dereferenced right after it.
LookupColumn ColumnOf(const migrate::Table& table, std::string_view name) {
  const migrate::Column* c = table.column(name);
  if (c == nullptr) detail::Inconsistent(table.name);
  return LookupColumn{table.name, c->name};
}

// The look-up columns first: LookupColumns() is the start of this.
const std::array<LookupColumn, 3>& Columns() {
  // Built on the first call, not at program start, so it does not depend on the schema tables of
  // another source being initialised first. The spans given out point into it and stay valid
  // afterwards.
  static const std::array<LookupColumn, 3> columns{ColumnOf(migrate::DomainsTable, "domain"),
                                                   ColumnOf(migrate::MailboxesTable, "username"),
                                                   ColumnOf(migrate::AccountsTable, "username")};
  return columns;
}

// Folds only A to Z ('A' is 65, 'a' is 97, hence 32); other bytes must be equal, whatever the
// locale.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

std::span<const LookupColumn> LookupColumns() { return std::span(Columns()).first(2); }

std::span<const LookupColumn> NameColumns() { return Columns(); }

std::expected<std::vector<LookupIndex>, Error> ReadLookupIndexes(
    Client& client, std::span<const LookupColumn> columns) {
  // The first column of each index of the name columns' tables; PRIMARY is the id.
  static const mysql::Statement statement{
      "SELECT `TABLE_NAME`, `COLUMN_NAME`, `INDEX_NAME`, `NON_UNIQUE` FROM "
      "`INFORMATION_SCHEMA`.`STATISTICS` WHERE `TABLE_SCHEMA` = (SELECT DATABASE()) AND "
      "`TABLE_NAME` IN (?, ?, ?) AND `SEQ_IN_INDEX` = 1 ORDER BY `NON_UNIQUE`, `INDEX_NAME`",
      {mysql::ColumnType::kText, mysql::ColumnType::kText, mysql::ColumnType::kText,
       mysql::ColumnType::kInt64},
      true};
  std::vector<LookupIndex> out;
  // One entry per requested column, in the caller's order and with an empty name, which stays
  // empty when no index row matches.
  for (const LookupColumn& c : columns) out.push_back({.of = c});
  // The statement has three holes, so all three tables are bound even when fewer columns are asked
  // for; rows for the others match no entry.
  const std::array<mysql::Param, 3> params{std::string_view(Columns()[0].table),
                                           std::string_view(Columns()[1].table),
                                           std::string_view(Columns()[2].table)};
  auto read = [&](const mysql::RowView& row) {
    // The first match wins, since a name already set is skipped. With the rows sorted by
    // NON_UNIQUE, a unique index is taken before a plain one on the same column, and among equals
    // the first by name.
    for (LookupIndex& index : out) {
      // The catalogue's names compare without regard to case, as the server's do.
      if (!index.name.empty() || !EqualFoldAscii(row.text(0), index.of.table) ||
          !EqualFoldAscii(row.text(1), index.of.column))
        continue;
      index.name = row.text(2);
      index.unique = row.int64(3) == 0;  // unique ones come first
    }
  };
  auto done = detail::RunAlone(client.cfg, statement, params, read);
  if (!done) return std::unexpected(done.error().wrap("read the indexes"));
  return out;
}

// Names cannot be bound as parameters, so table and column go quoted into the text and the
// statement is built on each call. GROUP BY compares by the column's collation, as a unique index
// does, so values differing only in case count together where the collation ignores case.
std::expected<std::vector<Duplicate>, Error> Duplicates(Client& client, const LookupColumn& of,
                                                        std::size_t limit) {
  const std::string column = detail::Quoted(of.column);
  const mysql::Statement statement{"SELECT " + column + ", COUNT(*) FROM " +
                                       detail::Quoted(of.table) + " GROUP BY " + column +
                                       " HAVING COUNT(*) > 1 ORDER BY 2 DESC, 1 LIMIT ?",
                                   {mysql::ColumnType::kText, mysql::ColumnType::kInt64},
                                   true};
  std::vector<Duplicate> out;
  const std::array<mysql::Param, 1> params{static_cast<std::int64_t>(limit)};
  auto read = [&](const mysql::RowView& row) {
    out.push_back({std::string(row.text(0)), row.int64(1)});
  };
  auto done = detail::RunAlone(client.cfg, statement, params, read);
  if (!done) return std::unexpected(done.error().wrap("look for duplicates"));
  return out;
}

// Does not look first but lets the server decide, and reads the outcome from its error number.
// kExists says only that the index name is taken; whether that index is unique is for
// ReadLookupIndexes to tell.
std::expected<IndexOutcome, Error> CreateLookupIndex(Client& client, const LookupColumn& of) {
  const std::string column = detail::Quoted(of.column);
  const mysql::Statement statement{.sql = "CREATE UNIQUE INDEX " + column + " ON " +
                                          detail::Quoted(of.table) + " (" + column + ")",
                                   .plain = true};
  auto done = detail::RunAlone(client.cfg, statement, {});
  if (done) return IndexOutcome::kCreated;
  switch (mysql::error_number(done.error())) {
    case mysql::kDuplicateKeyName:
      return IndexOutcome::kExists;
    case mysql::kDuplicateEntry:
      return IndexOutcome::kDuplicates;
    default:
      return std::unexpected(done.error().wrap("create the index"));
  }
}

}  // namespace corvale::store
