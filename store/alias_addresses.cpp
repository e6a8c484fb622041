/*
 * Reads, counts and changes rows of `alias` that carry an address, with fixed SQL and bound
 * parameters. Statements go through detail::WithExec with the client's config and transaction
 * pointer, so the same methods work on the pool or inside a caller's transaction. Whole-row reads
 * share one column list, one type list and one row reader, which have to agree by position.
 * Results arrive through callbacks that fill locals of the calling method, and errors come back
 * wrapped with the name of the operation. Changes by id or by domain carry an `address` IS NOT
 * NULL condition, which keeps rows without an address untouched.
 */
#include "store/alias_addresses.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "store/cursor.hpp"
#include "store/entity.hpp"
#include "store/query.hpp"

namespace corvale::store {

using base::Error;

namespace {

using mysql::ColumnType;

// The order here is a contract: kTypes gives the type of each column by position and ReadRow reads
// by the same index. A column added, dropped or moved has to change in all three places. The
// prefix `a.` relies on the table alias that Select sets.
constexpr std::string_view kColumns =
    "a.`id`, a.`created`, a.`modified`, a.`domain_id`, a.`address`, a.`goto`, a.`active`";
const std::vector<ColumnType> kTypes{ColumnType::kInt64, ColumnType::kTime, ColumnType::kTime,
                                     ColumnType::kInt64, ColumnType::kText, ColumnType::kText,
                                     ColumnType::kBool};

// Turns one row of a Select statement into a record. Index 2 is tested for NULL first because
// `modified` is optional in the record; a NULL there leaves it unset.
AddressedAlias ReadRow(const mysql::RowView& row) {
  AddressedAlias a;
  a.id = row.int64(0);
  a.created = Time(row.time(1));
  if (!row.is_null(2)) a.modified = Time(row.time(2));
  a.domain_id = row.int64(3);
  a.address = std::string(row.text(4));
  a.go_to = std::string(row.text(5));
  a.active = row.boolean(6);
  return a;
}

// `rest` follows the table name directly, so it may begin with an index hint as well as with
// WHERE. Callers pass fixed text with placeholders; values are bound separately. `idempotent` goes
// into the statement as given, and the locking read passes false.
mysql::Statement Select(std::string_view rest, bool idempotent = true) {
  return {fmt::format("SELECT {} FROM `alias` a {}", kColumns, rest), kTypes, idempotent};
}

// Cuts the fraction off, so 12:00:00.900 becomes 12:00:00. Create can then return the very time it
// bound, since Seconds no longer changes it.
Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

mysql::Seconds Seconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// A prefix for LIKE: its own "%", "_" and "\" escaped, then the "%" that ends it.
std::string LikePrefix(std::string_view prefix) {
  // The prefix "a_b%" becomes "a\_b\%%": both wildcards are literal and only the last "%" matches
  // freely. Going byte by byte is sound for UTF-8, whose multi-byte characters contain none of
  // these three bytes.
  std::string out;
  for (const char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// What a cursor of a domain's list is bound to: the domain and the search.
std::string ListKey(std::int64_t domain_id, std::string_view prefix) {
  // Domain 7 with prefix "an" gives "alias-address|7|an". The domain is a plain number, so the bar
  // after it always ends it, and a prefix that contains "|" can't produce the key of another pair.
  return fmt::format("alias-address|{}|{}", domain_id, prefix);
}

}  // namespace

AliasAddressClient::AliasAddressClient(config cfg) : cfg_(std::move(cfg)) {}
AliasAddressClient::AliasAddressClient(config cfg, mysql::Tx& tx)
    : cfg_(std::move(cfg)), tx_(&tx) {}

// `out` stays empty when the callback never runs, which is how a missing row becomes nullopt
// rather than an error. A row whose address is NULL can't match the equality.
std::expected<std::optional<AddressedAlias>, Error> AliasAddressClient::GetByAddress(
    std::string_view address) const {
  static const mysql::Statement statement = Select("WHERE a.`address` = ?");
  std::optional<AddressedAlias> out;
  auto read = [&](const mysql::RowView& row) { out = ReadRow(row); };
  const std::array<mysql::Param, 1> params{address};
  auto done = detail::WithExec(
      cfg_, tx_, [&](const detail::Exec& e) { return e.run(statement, params, read); });
  if (!done) return std::unexpected(done.error().wrap("get alias"));
  return out;
}

// The lock lasts only as long as the transaction around it, so this is useful on a client built
// with a `tx`; under autocommit it would end with the statement.
std::expected<std::optional<AddressedAlias>, Error> AliasAddressClient::LockByAddress(
    std::string_view address) const {
  static const mysql::Statement statement = Select("WHERE a.`address` = ? FOR UPDATE", false);
  std::optional<AddressedAlias> out;
  auto read = [&](const mysql::RowView& row) { out = ReadRow(row); };
  const std::array<mysql::Param, 1> params{address};
  auto done = detail::WithExec(
      cfg_, tx_, [&](const detail::Exec& e) { return e.run(statement, params, read); });
  if (!done) return std::unexpected(done.error().wrap("lock alias"));
  return out;
}

// Pages by position in the address order instead of by offset: each page starts strictly after the
// last address of the one before, so rows added or removed earlier in the order don't shift later
// pages.
std::expected<AliasPage, Error> AliasAddressClient::List(std::int64_t domain_id,
                                                         std::string_view prefix,
                                                         std::string_view after,
                                                         std::size_t limit) const {
  const auto fail = [](const Error& e) { return std::unexpected(e.wrap("list aliases")); };
  // The lower bound matters further down as well: with a limit of 0 a matching row would make
  // `rows > limit` true while `page.records` is empty, and back() would have nothing to return.
  if (limit < 1 || limit > kMaxPageSize) {
    return fail(Error(fmt::format("the page size must be from 1 to {}", kMaxPageSize)));
  }
  // The same key is used to decode the incoming cursor and to encode the next one, which ties a
  // cursor to this domain and prefix.
  const std::string key = ListKey(domain_id, prefix);
  std::string from;  // the last address of the page before
  if (!after.empty()) {
    auto p = DecodeCursor(*cfg_.cursor_key, key, after);
    if (!p) return fail(p.error());
    // The decoded position holds one of several value types; this list orders by text, so another
    // type is refused.
    const auto* text = std::get_if<std::string>(&p->value);
    if (text == nullptr) return fail(Error("invalid cursor"));
    from = *text;
  }
  // A range of the index (domain_id, address): "> ''" also leaves out the rows without one. A
  // LIKE of no prefix would cost a comparison of every row read; it is left out then. Left to
  // itself the server reads the index by the domain alone and compares each address from the
  // domain's first (a page 40,000 in reads 40,000 entries); the index named makes it a range.
  static const mysql::Statement all = Select(
      "FORCE INDEX (`domain_address`) WHERE a.`domain_id` = ? AND a.`address` > ? ORDER BY "
      "a.`address` LIMIT ?");
  static const mysql::Statement starting = Select(
      "FORCE INDEX (`domain_address`) WHERE a.`domain_id` = ? AND a.`address` > ? AND "
      "a.`address` >= ? AND a.`address` LIKE ? ORDER BY a.`address` LIMIT ?");
  // `like` and `from` are named locals because the parameters below hold views into them, which
  // must stay valid until the statement has run.
  const std::string like = LikePrefix(prefix);
  // One row more than asked for shows whether another page follows without a second query. With a
  // limit of 2 and addresses a, b, c, three rows are read, a and b are returned, and the cursor
  // points at b, so the next page begins with c.
  const auto size = static_cast<std::int64_t>(limit + 1);
  // The prefix itself bounds the range from below: the LIKE alone would be read from `from`.
  const std::array<mysql::Param, 5> searched{domain_id, std::string_view(from), prefix,
                                             std::string_view(like), size};
  const std::array<mysql::Param, 3> unsearched{domain_id, std::string_view(from), size};
  AliasPage page;
  std::size_t rows = 0;
  auto read = [&](const mysql::RowView& row) {
    // The extra row is counted but not kept, which is what the check after the read relies on.
    if (rows++ < limit) page.records.push_back(ReadRow(row));
  };
  auto done = detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) {
    return prefix.empty() ? e.run(all, unsearched, read) : e.run(starting, searched, read);
  });
  if (!done) return fail(done.error());
  // The cursor is taken from the last row returned, not from the extra one, which would otherwise
  // be skipped by the next page's strict comparison. Exactly `limit` rows leave `next` empty.
  if (rows > limit) {
    const AddressedAlias& last = page.records.back();
    page.next = EncodeCursor(*cfg_.cursor_key, key, Position{0, false, last.address, last.id});
  }
  return page;
}

// The caller passes the last id it saw as the next `after_id`; a count below `batch` means the
// end. With 250 rows and a batch of 100 the calls return 100, 100 and 50.
std::expected<std::size_t, Error> AliasAddressClient::Batch(
    std::int64_t domain_id, std::int64_t after_id, std::size_t batch,
    const std::function<void(const AddressedAlias&)>& each) const {
  static const mysql::Statement statement = Select(
      "WHERE a.`domain_id` = ? AND a.`id` > ? AND a.`address` IS NOT NULL ORDER BY a.`id` "
      "LIMIT ?");
  std::size_t rows = 0;
  auto read = [&](const mysql::RowView& row) {
    ++rows;
    // The record is a temporary that ends with the call, so `each` must copy what it wants to
    // keep. It may already have seen some rows when the statement then fails.
    each(ReadRow(row));
  };
  const std::array<mysql::Param, 3> params{domain_id, after_id, static_cast<std::int64_t>(batch)};
  auto done = detail::WithExec(
      cfg_, tx_, [&](const detail::Exec& e) { return e.run(statement, params, read); });
  if (!done) return std::unexpected(done.error().wrap("list aliases"));
  return rows;
}

namespace {

// Expects a statement that yields a single integer, as COUNT without GROUP BY does even when
// nothing matches.
std::expected<std::int64_t, Error> CountOne(const config& cfg, mysql::Tx* tx,
                                            const mysql::Statement& statement,
                                            std::span<const mysql::Param> params) {
  std::int64_t n = 0;
  auto read = [&](const mysql::RowView& row) { n = row.int64(0); };
  auto done = detail::WithExec(
      cfg, tx, [&](const detail::Exec& e) { return e.run(statement, params, read); });
  if (!done) return std::unexpected(done.error().wrap("count aliases"));
  return n;
}

}  // namespace

// Ten addressed rows and three mailboxes with a forwarding row give 7. A mailbox without such a
// row finds no partner in the join and subtracts nothing. The second count goes by the mailbox's
// domain, so the difference relies on a forwarding row carrying the same domain as its mailbox.
std::expected<std::int64_t, Error> AliasAddressClient::CountCounted(std::int64_t domain_id) const {
  // The rows of the domain with an address, less its mailboxes' forwarding rows: each side is
  // read through an index (the domain's mailboxes by their domain, their rows by address).
  static const mysql::Statement statement{
      "SELECT (SELECT COUNT(*) FROM `alias` WHERE `domain_id` = ? AND `address` IS NOT NULL) - "
      "(SELECT COUNT(*) FROM `mailboxes` m JOIN `alias` a ON a.`address` = m.`username` WHERE "
      "m.`domain_id` = ?)",
      {ColumnType::kInt64},
      true};
  // Placeholders are positional, so the domain is bound once for each subquery.
  const std::array<mysql::Param, 2> params{domain_id, domain_id};
  return CountOne(cfg_, tx_, statement, params);
}

std::expected<std::int64_t, Error> AliasAddressClient::CountWithoutAddress(
    std::int64_t domain_id) const {
  static const mysql::Statement statement{
      "SELECT COUNT(*) FROM `alias` WHERE `domain_id` = ? AND `address` IS NULL",
      {ColumnType::kInt64},
      true};
  const std::array<mysql::Param, 1> params{domain_id};
  return CountOne(cfg_, tx_, statement, params);
}

std::expected<std::int64_t, Error> AliasAddressClient::CountAddressed(
    std::int64_t domain_id) const {
  static const mysql::Statement statement{
      "SELECT COUNT(*) FROM `alias` WHERE `domain_id` = ? AND `address` IS NOT NULL",
      {ColumnType::kInt64},
      true};
  const std::array<mysql::Param, 1> params{domain_id};
  return CountOne(cfg_, tx_, statement, params);
}

// Looks the addresses up in chunks of at most kMaxPageSize. An empty input never enters the loop,
// which also avoids an empty IN list, invalid in SQL. The result follows the server's order, not
// the input's, and a failing chunk discards what earlier ones found.
std::expected<std::vector<std::string>, Error> AliasAddressClient::Taken(
    const std::vector<std::string>& addresses) const {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < addresses.size(); start += kMaxPageSize) {
    const std::size_t n = std::min(kMaxPageSize, addresses.size() - start);
    std::string holes;
    // Three addresses give "?, ?, ?". The text depends on the chunk's size, so this statement
    // can't be a static one like the others.
    for (std::size_t i = 0; i < n; ++i) holes += i == 0 ? "?" : ", ?";
    const mysql::Statement statement{
        "SELECT `address` FROM `alias` WHERE `address` IN (" + holes + ")",
        {ColumnType::kText},
        true};
    std::vector<mysql::Param> params(addresses.begin() + static_cast<std::ptrdiff_t>(start),
                                     addresses.begin() + static_cast<std::ptrdiff_t>(start + n));
    auto read = [&](const mysql::RowView& row) { out.emplace_back(row.text(0)); };
    auto done = detail::WithExec(
        cfg_, tx_, [&](const detail::Exec& e) { return e.run(statement, params, read); });
    if (!done) return std::unexpected(done.error().wrap("look up aliases"));
  }
  return out;
}

// The returned record is put together from the arguments and the new id, without reading the row
// back.
std::expected<AddressedAlias, Error> AliasAddressClient::Create(std::int64_t domain_id,
                                                                std::string_view address,
                                                                std::string_view go_to,
                                                                bool active) const {
  static const mysql::Statement statement{
      "INSERT INTO `alias` (`created`, `modified`, `domain_id`, `goto`, `active`, `address`) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {},
      false};
  AddressedAlias a;
  a.created = Now();
  a.modified = a.created;
  a.domain_id = domain_id;
  a.address = std::string(address);
  a.go_to = std::string(go_to);
  a.active = active;
  // The order follows the column list of the INSERT, where `address` comes last. The creation time
  // is bound twice, so a new row starts with `modified` equal to `created`.
  const std::array<mysql::Param, 6> params{
      Seconds(a.created), Seconds(a.created), domain_id, go_to, active, address};
  auto done =
      detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) { return e.run(statement, params); });
  if (!done) return std::unexpected(done.error().wrap("create alias"));
  a.id = static_cast<std::int64_t>(done->insert_id);
  return a;
}

// Runs the update and then reads the row by id; the read, not the affected count, decides the
// result, because MySQL by default doesn't count a row whose values stay the same. Outside a
// transaction these are two separate statements, so another session's change may show in the
// result.
std::expected<std::optional<AddressedAlias>, Error> AliasAddressClient::Update(
    std::int64_t id, std::string_view go_to, bool active) const {
  static const mysql::Statement statement{
      "UPDATE `alias` SET `goto` = ?, `active` = ?, `modified` = ? WHERE `id` = ? AND `address` "
      "IS NOT NULL",
      {},
      false};
  static const mysql::Statement reread = Select("WHERE a.`id` = ?");
  const std::array<mysql::Param, 4> params{go_to, active, Seconds(Now()), id};
  auto done =
      detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) { return e.run(statement, params); });
  if (!done) return std::unexpected(done.error().wrap(fmt::format("update alias {}", id)));
  std::optional<AddressedAlias> out;
  auto read = [&](const mysql::RowView& row) { out = ReadRow(row); };
  const std::array<mysql::Param, 1> by_id{id};
  auto again = detail::WithExec(cfg_, tx_,
                                [&](const detail::Exec& e) { return e.run(reread, by_id, read); });
  if (!again) return std::unexpected(again.error().wrap(fmt::format("update alias {}", id)));
  return out;
}

// An id whose row has no address is left alone and gives false, just like an id that doesn't
// exist.
std::expected<bool, Error> AliasAddressClient::Delete(std::int64_t id) const {
  static const mysql::Statement statement{
      "DELETE FROM `alias` WHERE `id` = ? AND `address` IS NOT NULL", {}, false};
  const std::array<mysql::Param, 1> params{id};
  auto done =
      detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) { return e.run(statement, params); });
  if (!done) return std::unexpected(done.error().wrap(fmt::format("delete alias {}", id)));
  return done->affected > 0;
}

// Needs no separate NULL condition, since an equality never matches a NULL address.
std::expected<bool, Error> AliasAddressClient::DeleteAddress(std::string_view address) const {
  static const mysql::Statement statement{"DELETE FROM `alias` WHERE `address` = ?", {}, false};
  const std::array<mysql::Param, 1> params{address};
  auto done =
      detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) { return e.run(statement, params); });
  if (!done) return std::unexpected(done.error().wrap("delete alias"));
  return done->affected > 0;
}

// Removes the mailboxes' forwarding rows of the domain along with its aliases, as both carry an
// address. A domain with none gives 0, not an error.
std::expected<std::int64_t, Error> AliasAddressClient::DeleteOfDomain(
    std::int64_t domain_id) const {
  static const mysql::Statement statement{
      "DELETE FROM `alias` WHERE `domain_id` = ? AND `address` IS NOT NULL", {}, false};
  const std::array<mysql::Param, 1> params{domain_id};
  auto done =
      detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) { return e.run(statement, params); });
  if (!done)
    return std::unexpected(
        done.error().wrap(fmt::format("delete the aliases of domain {}", domain_id)));
  return static_cast<std::int64_t>(done->affected);
}

}  // namespace corvale::store
