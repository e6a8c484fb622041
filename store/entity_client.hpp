// The operations that every entity's client offers: create, get by id, list a page, count,
// update, delete, and lock a row inside a transaction. A client is bound either to the pool
// (each operation runs as autocommit statements on a pooled connection, without a
// transaction) or to one transaction of Client::InTransaction. Clients are cheap to copy and
// safe to use from many threads at once; one bound to a transaction belongs to that
// transaction's thread.
//
// Errors read as sentences with the operation first ("get mailbox 7: Error 2013 (HY000): Lost
// connection ..."); a record that does not exist is no error but an empty optional (Get,
// Update, Lock) or false (Delete).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "lib/base/error.hpp"
#include "store/config.hpp"
#include "store/query.hpp"
#include "store/records.hpp"

namespace corvale::mysql {
class Tx;
}

namespace corvale::store {

template <typename R>
struct InputOf;
template <>
struct InputOf<Account> {
  using type = AccountInput;
};
template <>
struct InputOf<Alias> {
  using type = AliasInput;
};
template <>
struct InputOf<Domain> {
  using type = DomainInput;
};
template <>
struct InputOf<Logentry> {
  using type = LogentryInput;
};
template <>
struct InputOf<Mailbox> {
  using type = MailboxInput;
};

template <typename R>
class EntityClient {
 public:
  using Record = R;
  using Input = typename InputOf<R>::type;

  // A client whose operations run on the pool of `cfg`.
  explicit EntityClient(config cfg);
  // A client whose operations run in `tx`, which must outlive it.
  EntityClient(config cfg, mysql::Tx& tx);

  config cfg;

  // Stores a new record from `input` and returns it as stored, with its new `id`. Defaulted
  // fields left out get their published defaults, optional fields left out are NULL; times are
  // stored in whole seconds (the returned record holds them so). Fails with
  // "create domain: field \"transport\" is required" for a required field left out,
  // "create domain: field \"id\" is assigned by the database" when `id` is given, or with the
  // server's error (a `domain_id` naming no domain, a text longer than its column).
  std::expected<R, base::Error> Create(const Input& input) const;

  // The record with this id, or nullopt.
  std::expected<std::optional<R>, base::Error> Get(std::int64_t id) const;

  // The page of records that `query` asks for (see query.hpp), read with one statement that
  // fetches at most `limit` + 1 rows. Fails without sending anything for an unknown field, a
  // value of the wrong kind, a bytes field, a limit of 0 or above kMaxPageSize, a relation
  // filter this entity has not, or a cursor that is malformed, forged or from another query
  // ("list mailboxes: invalid cursor").
  std::expected<Page<R>, base::Error> List(const Query& query) const;

  // How many records the filters of `query` select (its order, limit and cursor are ignored).
  std::expected<std::int64_t, base::Error> Count(const Query& query) const;

  // The same count, but of at most `bound` records: it reads no more than `bound` rows, however
  // many the filters select (a result of `bound` means "at least that many"). With `in_order`
  // the rows are read in the query's order, so that what serves the page serves the count too
  // (the order is checked as List checks it).
  std::expected<std::int64_t, base::Error> CountUpTo(const Query& query, std::int64_t bound,
                                                     bool in_order = false) const;

  // Changes the fields given in `input` of the record with this id, sets `modified` (where the
  // entity has it) from the update default unless `input` gives it, and returns the record as
  // it is afterwards, or nullopt when no record has the id. Fails without sending anything with
  // "update domain 3: field \"created\" cannot be changed" for `id`, `created` or `timestamp`.
  std::expected<std::optional<R>, base::Error> Update(std::int64_t id, const Input& input) const;

  // Deletes the record with this id; false when there was none. What happens to related
  // records is the foreign keys' doing: their `domain_id` or `account_id` becomes NULL, and the
  // record's pairs in account_domains go.
  std::expected<bool, base::Error> Delete(std::int64_t id) const;

  // Inside a transaction only: the record with this id, its row locked (SELECT ... FOR UPDATE)
  // until the transaction ends, or nullopt. Another transaction that locks or changes the row
  // waits until then (at most the lock wait of the connection string, 10 s by default, then
  // fails with the server's "Lock wait timeout exceeded"). Take locks before reading what they
  // guard: a transaction's plain reads see the database as it was at its first plain read.
  std::expected<std::optional<R>, base::Error> Lock(std::int64_t id) const;

 protected:
  // The first record, by id, whose `field` (a text field) equals `value`, or nullopt.
  std::expected<std::optional<R>, base::Error> GetByText(std::string_view op_name,
                                                         std::string_view field,
                                                         std::string_view value) const;
  // Inside a transaction, before its first statement: the server's named lock for `value` of
  // `field` in this database (see LockName of DomainClient).
  std::expected<void, base::Error> LockText(std::string_view op_name, std::string_view field,
                                            std::string_view value) const;

  mysql::Tx* tx_ = nullptr;  // null: bound to the pool
};

extern template class EntityClient<Account>;
extern template class EntityClient<Alias>;
extern template class EntityClient<Domain>;
extern template class EntityClient<Logentry>;
extern template class EntityClient<Mailbox>;

}  // namespace corvale::store
