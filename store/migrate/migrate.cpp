/*
 * Compares the wanted table definitions with the connected database and issues what is lacking,
 * all through one transaction. Create checks the dialect, prepares private copies of the
 * definitions, begins the transaction and settles it by commit or rollback according to what
 * migrate returns. migrate reads the server version once, because the statements depend on it,
 * then makes one pass over the tables and a second over their foreign keys.
 */
#include "store/migrate/migrate.hpp"

#include <charconv>

#include <fmt/format.h>

#include "lib/base/quote.hpp"
#include "store/migrate/changeset.hpp"
#include "store/migrate/sql.hpp"

namespace corvale::store::migrate {

using base::Error;

namespace {

constexpr std::string_view kVersionProbe = "SHOW VARIABLES LIKE 'version'";
// DATABASE() limits the count to the connection's own schema, so a table of the same name in
// another schema is not taken for this one.
constexpr std::string_view kTableExists =
    "SELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`TABLES` WHERE `TABLE_SCHEMA` = (SELECT DATABASE()) "
    "AND `TABLE_NAME` = ?";
// The arguments are positional: the constraint type first, then its name.
constexpr std::string_view kConstraintExists =
    "SELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`TABLE_CONSTRAINTS` WHERE `TABLE_SCHEMA` = (SELECT "
    "DATABASE()) AND `CONSTRAINT_TYPE` = ? AND `CONSTRAINT_NAME` = ?";

std::expected<std::string, Error> server_version(Transaction& tx) {
  auto rows = tx.query(kVersionProbe, {});
  if (!rows) return std::unexpected(Error("mysql: querying mysql version " + rows.error().message(), rows.error()));
  if (rows->empty()) return std::unexpected(Error("mysql: version variable was not found"));
  const Row& row = rows->front();
  // The row holds the variable's name and then its value, so the length must be checked before
  // row[1] is read.
  if (row.size() < 2) {
    return std::unexpected(Error(fmt::format("mysql: scanning mysql version: expected 2 columns, got {}", row.size())));
  }
  if (!row[1]) return std::unexpected(Error("mysql: scanning mysql version: the value is NULL"));
  return *row[1];
}

// Whether a COUNT(*) query with `args` counts anything.
std::expected<bool, Error> exists(Transaction& tx, std::string_view query, std::vector<std::string> args) {
  auto rows = tx.query(query, args);
  if (!rows) return std::unexpected(Error("reading schema information " + rows.error().message(), rows.error()));
  if (rows->size() != 1 || rows->front().size() != 1 || !rows->front()[0]) {
    return std::unexpected(Error("reading schema information: expected one count in the result"));
  }
  const std::string& text = *rows->front()[0];
  long long count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // from_chars stops without an error at the first character that is no digit, so "12x" would pass
  // as 12 if the end were not compared too.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(Error("reading schema information: the count " + base::quote(text) + " is not a number"));
  }
  return count > 0;
}

}  // namespace

std::expected<void, Error> migrate(Transaction& tx, std::vector<Table> tables) {
  auto version = server_version(tx);
  if (!version) return std::unexpected(version.error());

  for (Table& t : tables) {
    auto found = exists(tx, kTableExists, {t.name});
    if (!found) return std::unexpected(found.error());
    if (*found) {
      if (auto r = complete_table(tx, *version, t); !r) return std::unexpected(r.error());
      continue;
    }
    if (auto r = tx.exec(create_table(t, *version), {}); !r) {
      return std::unexpected(r.error().wrap(fmt::format("create table {}", base::quote(t.name))));
    }
  }

  // Keys come after every table exists, so a referenced table is always there.
  for (const Table& t : tables) {
    // The missing keys of one table share a single ALTER TABLE; a table that lacks none gets no
    // statement.
    std::vector<std::string> clauses;
    for (const ForeignKey& fk : t.foreign_keys) {
      auto found = exists(tx, kConstraintExists, {"FOREIGN KEY", fk.symbol});
      if (!found) return std::unexpected(found.error());
      if (!*found) clauses.push_back("ADD CONSTRAINT " + foreign_key_clause(fk));
    }
    if (clauses.empty()) continue;
    if (auto r = tx.exec(alter_table(t.name, clauses), {}); !r) {
      return std::unexpected(r.error().wrap(fmt::format("create foreign keys for {}", base::quote(t.name))));
    }
  }
  return {};
}

std::expected<void, Error> Schema::Create(const Context&) const {
  // The null test must come first, as the dialect is asked of the driver. A refusal here happens
  // before any transaction exists, so there is nothing to roll back.
  if (drv_ == nullptr || drv_->dialect() != "mysql") {
    const std::string dialect = drv_ == nullptr ? "" : std::string(drv_->dialect());
    return std::unexpected(Error("store/migrate: no migration for the dialect " + base::quote(dialect)));
  }
  std::vector<Table> tables;
  // The definitions are copied because the key marks below and the migration itself change them,
  // while Tables is shared.
  for (const Table* t : Tables) tables.push_back(*t);
  for (Table& t : tables) {
    for (const auto& name : t.primary_key) {
      if (Column* c = t.column(name)) c->key = true;
    }
  }

  auto tx = drv_->begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto r = migrate(**tx, std::move(tables)); !r) {
    Error failed = r.error().wrap("migrate");
    if (auto rb = (*tx)->rollback(); !rb) {
      // The migration's failure stays the cause and comes first in the text, giving "migrate:
      // <cause>: <rollback failure>".
      return std::unexpected(Error(failed.message() + ": " + rb.error().message(), failed));
    }
    return std::unexpected(failed);
  }
  return (*tx)->commit();
}

}  // namespace corvale::store::migrate
