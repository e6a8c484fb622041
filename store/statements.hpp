// Internal to store/: the statements of an entity, built once from its table definition (the
// only source of identifiers) and its field descriptors, and the pieces from which the
// statements that vary (list, count, update) are put together. No caller text ever joins them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/mysql/statement.hpp"
#include "store/entity.hpp"
#include "store/migrate/schema.hpp"
#include "store/schema/field.hpp"

namespace corvale::store::detail {

// An identifier of the table definitions between backquotes.
std::string Quoted(std::string_view identifier);

// The condition that the text column `column` holds exactly the bytes of a parameter, taking
// two: the text and its length in bytes. The collation compares without regard to trailing
// spaces, so equality alone would also match "name " for "name".
std::string Exact(const std::string& column);

mysql::ColumnType ColumnTypeOf(schema::Kind kind);

// "?, ?, ?" for `n` parameters (an IN list).
std::string Holes(std::size_t n);

// Stops the program over fixed data that does not fit together: a programming error, which
// every test that builds a client would meet.
[[noreturn]] void Inconsistent(std::string_view what);

template <typename R>
struct Statements {
  static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

  std::vector<schema::Field> fields;  // in declared order, `id` first
  std::vector<std::string> columns;   // the quoted column of each field
  std::vector<mysql::ColumnType> types;
  std::vector<std::string> sets;  // "`column` = ?" for each field
  std::vector<std::size_t> name_fields;
  std::size_t update_default = npos;  // the field with an update default (`modified`)

  std::string select;                 // "SELECT <every column> FROM `table`"
  std::string count;                  // "SELECT COUNT(*) FROM `table`"
  std::string update;                 // "UPDATE `table`"
  std::string where_id;               // " WHERE `id` = ?"
  std::string search;                 // "(`name` LIKE ? ESCAPE '\\' OR ...)"
  std::string of_account, of_domain;  // the relation filters, where the entity has them
  mysql::Statement get, lock, insert, remove;
  std::vector<std::pair<std::string_view, mysql::Statement>> lookups;  // by a name field

  // The entity's statements, built on first use.
  static const Statements& Get() {
    static const Statements s;
    return s;
  }

  std::size_t index(std::string_view name) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == name) return i;
    }
    return npos;
  }

  const mysql::Statement& Lookup(std::string_view field) const {
    for (const auto& [name, statement] : lookups) {
      if (name == field) return statement;
    }
    Inconsistent(field);
  }

 private:
  Statements() : fields(Entity<R>::Fields()) {
    const migrate::Table& table = Entity<R>::Table();
    const std::string t = Quoted(table.name);
    std::size_t defs = 0;
    ForEachField<R>([&](std::size_t i, const auto& def) {
      ++defs;
      const migrate::Column* c = table.column(def.name);
      if (i >= fields.size() || fields[i].name != def.name || c == nullptr) Inconsistent(def.name);
      columns.push_back(Quoted(c->name));
      types.push_back(ColumnTypeOf(fields[i].kind));
      sets.push_back(columns.back() + " = ?");
      if (fields[i].update_default_fn != nullptr) update_default = i;
    });
    if (defs != fields.size() || fields[0].name != "id") Inconsistent(table.name);
    const std::string& id = columns[0];

    std::string list, holes, inserted;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      list += (i == 0 ? "" : ", ") + columns[i];
      if (i == 0) continue;
      inserted += (i == 1 ? "" : ", ") + columns[i];
      holes += i == 1 ? "?" : ", ?";
    }
    select = "SELECT " + list + " FROM " + t;
    count = "SELECT COUNT(*) FROM " + t;
    update = "UPDATE " + t;
    where_id = " WHERE " + id + " = ?";
    get = {select + where_id, types, true};
    lock = {select + where_id + " FOR UPDATE", types, false};
    insert = {"INSERT INTO " + t + " (" + inserted + ") VALUES (" + holes + ")", {}, false};
    remove = {"DELETE FROM " + t + where_id, {}, false};

    for (std::string_view name : Entity<R>::kNameFields) {
      const std::size_t i = index(name);
      if (i == npos) Inconsistent(name);
      name_fields.push_back(i);
      search += search.empty() ? "(" : " OR ";
      search += columns[i] + " LIKE ? ESCAPE '\\\\'";
      if (fields[i].size == 0) {
        lookups.emplace_back(
            fields[i].name, mysql::Statement{select + " WHERE " + Exact(columns[i]) + " ORDER BY " +
                                                 id + " LIMIT 1",
                                             types, true});
      }
    }
    search += ")";

    const migrate::Table& pairs = migrate::AccountDomainsTable;
    const std::string p = Quoted(pairs.name);
    const migrate::Column* a = pairs.column("account_id");
    const migrate::Column* d = pairs.column("domain_id");
    if (a == nullptr || d == nullptr) Inconsistent(pairs.name);
    const std::string account = Quoted(a->name);
    const std::string domain = Quoted(d->name);
    if (Entity<R>::kOfAccount == OfAccount::kById) {
      of_account = id + " IN (SELECT " + domain + " FROM " + p + " WHERE " + account + " = ?)";
    } else if (Entity<R>::kOfAccount == OfAccount::kByDomainId) {
      const std::size_t own = index("domain_id");
      if (own == npos) Inconsistent("domain_id");
      of_account =
          columns[own] + " IN (SELECT " + domain + " FROM " + p + " WHERE " + account + " = ?)";
    }
    if (Entity<R>::kOfDomain) {
      of_domain = id + " IN (SELECT " + account + " FROM " + p + " WHERE " + domain + " = ?)";
    }
  }
};

}  // namespace corvale::store::detail
