// What a list of records asks for: equality filters on fields, ranges of fields, the relation
// filters, a prefix search on the entity's name fields, an order, and a page of at most `limit`
// records after a cursor. Field names are the column names; every name and value is checked against
// the entity's fields before any statement is built, and values only ever travel as parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/records.hpp"

namespace corvale::store {

// A value compared with a field: NULL (std::monostate), an integer (for int64 and int32
// fields), a boolean, a text, or a time.
using FieldValue = std::variant<std::monostate, std::int64_t, bool, std::string, Time>;

// `field` equals `value`; NULL matches the records whose field is NULL.
struct Condition {
  std::string field;
  FieldValue value;
};

// `field` is `low` or above it and below `high`; a bound that is NULL (std::monostate) leaves
// its side open. Not for a text field, whose order is the collation's.
struct Range {
  std::string field;
  FieldValue low, high;
};

struct Order {
  // Any field but a bytes or long text field (`password`, `goto`, `data`); ties are ordered by
  // `id`, in the same direction.
  std::string field = "id";
  bool descending = false;  // NULL comes first going up and last going down
  // The field's values are unique (a unique index holds them): ties need no order by `id`, which
  // lets the server read the page in order from that index. Wrong when values repeat.
  bool unique = false;
};

// The most records a page may hold.
inline constexpr std::size_t kMaxPageSize = 1000;

struct Query {
  // Every condition must hold.
  std::vector<Condition> where;
  // And every range.
  std::vector<Range> ranges;
  // Records that belong to the account's domains through account_domains: for Domain the
  // domains paired with the account, for Alias, Mailbox and Logentry the records whose
  // `domain_id` is one of them. Not for Account.
  std::optional<std::int64_t> of_account;
  // For Account only: the accounts paired with this domain.
  std::optional<std::int64_t> of_domain;
  // Records one of whose name fields starts with this text, byte for byte (the collation is
  // binary, so case matters); "%", "_" and "\" stand for themselves. Empty: no search. The
  // name fields: Account `username`, Alias `goto`, Domain `domain`, Logentry `action`, Mailbox
  // `username` and `name`.
  std::string search;
  // When given, the search looks at this one name field only (so that an index of the field
  // can answer it).
  std::string search_field;
  Order order;
  // The page size, 1 to kMaxPageSize (List only).
  std::size_t limit = 100;
  // The `next` of the previous page, or empty for the first page (List only). A cursor is
  // bound to the query it came from: used with other filters or another order it is refused.
  std::string after;
  // The `previous` of the page after, for the page before it (List only; not with `after`).
  std::string before;
  // For a text order field: the page that starts at the first record whose field is `from` or
  // after it in the order (List only). The cursors of such a page serve the query without it.
  std::string from;
  // The same for an integer or time order field, at a value of its kind (std::monostate: none;
  // not with `from`).
  FieldValue from_value;
};

// One page of records in the query's order, and the cursors of the next page and of the page
// before: each empty when there is none (`previous` is also given for a page that started at a
// cursor or at `from`, whose page before may hold nothing when the records before were deleted).
template <typename R>
struct Page {
  std::vector<R> records;
  std::string next;
  std::string previous;
};

}  // namespace corvale::store
