// Completing an existing table: the change set that adds the columns it lacks and widens the
// columns whose type or nullability differs from the definition, and the one ALTER TABLE that
// applies it. Nothing is ever dropped.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "store/migrate/driver.hpp"
#include "store/migrate/existing.hpp"
#include "store/migrate/schema.hpp"

namespace corvale::store::migrate {

struct ChangeSet {
  std::vector<Column*> add;     // definition columns, in definition order
  std::vector<Column*> modify;  // definition columns, in definition order
  bool empty() const { return add.empty() && modify.empty(); }
};

// The MySQL type an existing column renders to; settles a time column's nullability on MariaDB
// and on MySQL before 8.0.2 (nullable exactly when its extra attribute is empty).
std::string existing_type(ExistingColumn& c, std::string_view version);

// Whether an existing column may be changed into the definition's column without losing data.
bool convertible(const ExistingColumn& from, const Column& to, std::string_view version);

// The change set of `def` against the existing table, or the reason it can't be formed.
std::expected<ChangeSet, base::Error> change_set(const ExistingTable& existing, Table& def,
                                                 std::string_view version);

// The ALTER TABLE for a non-empty change set: ADD COLUMN clauses, then MODIFY COLUMN clauses.
std::string alter_statement(const Table& def, const ChangeSet& changes, std::string_view version);

// Reads the existing table `def.name`, forms its change set and applies it through `tx`.
std::expected<void, base::Error> complete_table(Transaction& tx, std::string_view version, Table& def);

}  // namespace corvale::store::migrate
