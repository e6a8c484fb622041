// The indexes that the mail server's look-ups need: Postfix and Dovecot find a domain by
// `domains`.`domain` and a mailbox by `mailboxes`.`username`, and the schema declares no index
// on either, so without one every look-up reads the whole table. An index is named like its
// column, the one name that `corvale install` keeps a unique index under on its later runs.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "store/client.hpp"

namespace corvale::store {

struct LookupColumn {
  std::string table;
  std::string column;
};

// The two look-up columns: `domains`.`domain`, then `mailboxes`.`username`.
std::span<const LookupColumn> LookupColumns();

// The columns whose every value names one row: the look-up columns, then `accounts`.`username`.
// A unique index on each is what keeps a name to one row on every server of a cluster at once,
// where no lock of one server reaches the others.
std::span<const LookupColumn> NameColumns();

// A value that more than one row holds, and how many.
struct Duplicate {
  std::string value;
  std::int64_t rows = 0;
};

struct LookupIndex {
  LookupColumn of;
  // The index that serves look-ups by the column (its first column is that column); empty when
  // there is none.
  std::string name;
  bool unique = false;
};

// Which of `columns` (the look-up columns when not given) has an index that serves it, read from
// the server's catalogue, in the order of `columns`.
std::expected<std::vector<LookupIndex>, base::Error> ReadLookupIndexes(
    Client& client, std::span<const LookupColumn> columns = LookupColumns());

// The values of the column held by more than one row, most often first, at most `limit`.
std::expected<std::vector<Duplicate>, base::Error> Duplicates(Client& client,
                                                              const LookupColumn& of,
                                                              std::size_t limit);

// What CreateLookupIndex did.
enum class IndexOutcome {
  kCreated,
  kExists,      // an index named like the column was there already (made meanwhile)
  kDuplicates,  // the column's values are not unique: nothing was made
};

// Creates the unique index named like the column. A duplicate value makes the server refuse it
// (kDuplicates, nothing changed).
std::expected<IndexOutcome, base::Error> CreateLookupIndex(Client& client, const LookupColumn& of);

}  // namespace corvale::store
