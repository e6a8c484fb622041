// The six table definitions of the mail database, derived from the entities, and `Tables`, the
// order in which the migration works through them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/schema/field.hpp"

namespace corvale::store::migrate {

struct Column {
  std::string name;
  schema::Kind kind;
  std::int64_t size = 0;  // 0: none given
  bool nullable = false;
  bool increment = false;  // AUTO_INCREMENT
  bool unique = false;
  bool key = false;  // part of the primary key; set by the migration before it compares
};

struct ForeignKey {
  std::string symbol;  // the constraint name
  std::vector<std::string> columns;
  std::string ref_table;
  std::vector<std::string> ref_columns;
  std::string on_delete;  // "SET NULL", "CASCADE" or empty
  std::string on_update;  // empty for every key here
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::string> primary_key;  // column names, in key order
  std::vector<ForeignKey> foreign_keys;

  const Column* column(std::string_view name) const;
  Column* column(std::string_view name);
};

extern const std::vector<Column> AccountsColumns;
extern const Table AccountsTable;
extern const std::vector<Column> AliasColumns;
extern const Table AliasTable;
extern const std::vector<Column> DomainsColumns;
extern const Table DomainsTable;
extern const std::vector<Column> LogentriesColumns;
extern const Table LogentriesTable;
extern const std::vector<Column> MailboxesColumns;
extern const Table MailboxesTable;
extern const std::vector<Column> AccountDomainsColumns;
extern const Table AccountDomainsTable;

// accounts, alias, domains, logentries, mailboxes, account_domains.
extern const std::vector<const Table*> Tables;

}  // namespace corvale::store::migrate
