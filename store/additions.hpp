// Management mode's own additions to the schema: the tables, columns and indexes that the
// management pages need beyond the described tables. They are only ever added: no described
// column is changed or dropped, and the described tables keep their statements. `corvale
// install` adds what is missing when management is on, an install without management leaves
// them as they are, and `corvale ui` with management refuses to start while one is missing.
#pragma once

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "store/client.hpp"

namespace corvale::store {

struct Addition {
  enum class Kind { kTable, kColumn, kIndex, kTrigger };
  Kind kind;
  std::string_view table;  // the table made, or the one a column, an index or a trigger is added to
  std::string_view name;   // the column, the index or the trigger; the table's own name for a table
  std::string sql;         // the statement that adds it (fixed text, never built from input)

  // "table \"account_sessions\"", "column \"alias\".\"address\"", "index \"alias\".\"address\"",
  // "trigger \"mailboxes\".\"corvale_mailboxes_insert\"".
  std::string Describe() const;
};

// Every addition, in the order they are made (a table before what refers to it).
std::span<const Addition> Additions();

// The additions the client's database lacks, read from the server's catalogue, in order.
std::expected<std::vector<Addition>, base::Error> MissingAdditions(Client& client);

// Adds what is missing, in order. An addition that another process made meanwhile counts as
// made. Fails with "add table \"account_sessions\": <the server's error>".
std::expected<void, base::Error> ApplyAdditions(Client& client);

// One install's additions at a time, on one server or on every node of a cluster: a row of
// `change_locks` (made first when missing) that an install writes, and that another one waits
// for (at most `wait`, checking every 100 ms) while it is there and younger than `stale` (an
// install that died leaves it behind). A schema change commits at once, so no transaction's
// lock could hold across the additions; a row can. Give it back with ReleaseInstallLock.
std::expected<void, base::Error> TakeInstallLock(Client& client, std::chrono::seconds wait,
                                                 std::chrono::seconds stale);
std::expected<void, base::Error> ReleaseInstallLock(Client& client);

// Has the server read the tables that management's triggers are on anew (FLUSH LOCAL TABLES,
// waiting at most 2 s for statements that use them; on this server only, never replicated). A
// cluster node that aborts a statement while it reads a trigger's body for a table it opens
// keeps that table's triggers unreadable ("Trigger ... has an error in its body") for every
// session that gets the same open table from its cache, until the table is read anew. Needs the
// RELOAD privilege.
std::expected<void, base::Error> RereadTriggerTables(Client& client);

// The one-line advice for a database that lacks `missing` (not empty): what is missing and that
// `corvale install` with management on adds it.
std::string MissingAdvice(const std::vector<Addition>& missing);

}  // namespace corvale::store
