/*
 * Keeps the number of mailboxes and aliases and the quota of each domain in the table
 * `domain_counts`, so that they can be read without counting rows. One description of the counted
 * tables yields both the SQL of the triggers, which adjust a domain's row as mailboxes and aliases
 * change, and the SQL of RecountDomains, which computes the rows afresh. DomainCountsClient reads,
 * locks, touches and sums the kept rows, inside a transaction when it is bound to one. The number
 * of domains is kept apart, as a row of `kept_counts`.
 */
#include "store/domain_counts.hpp"

#include <fmt/format.h>

#include <limits>

#include "store/client.hpp"
#include "store/entity.hpp"
#include "store/query.hpp"
#include "store/statements.hpp"

namespace corvale::store {

using base::Error;

namespace detail {

// An entry holds the table, the condition for a row to count, the columns with what one row adds
// to them, and the trigger names. The names must stay in the order insert, update, delete, since
// CountTrigger picks them by index. The mark {row} stands for the row's name in the SQL: NEW or
// OLD in a trigger, `r` in the recount.
const std::vector<CountedTable>& CountedTables() {
  // An alias row of a domain counts when it has an address of its own that is no mailbox's: a
  // row at a mailbox's address is that mailbox's forwarding, which no limit counts (corvale
  // deletes a forwarding before its mailbox, so the row is forwarding to the end). Which rows
  // count is this one condition, used by the triggers and by the recount alike: to change it,
  // change it here and give the triggers new names, so that install makes them anew.
  static const std::vector<CountedTable> tables{
      {"mailboxes",
       "TRUE",
       {{"mailboxes", "1"}, {"quota", "{row}.`quota`"}, {"active_mailboxes", "{row}.`active`"}},
       {"corvale_mailboxes_insert", "corvale_mailboxes_update", "corvale_mailboxes_delete"}},
      {"alias",
       "{row}.`address` IS NOT NULL AND NOT EXISTS (SELECT 1 FROM `mailboxes` m WHERE "
       "m.`username` = {row}.`address`)",
       {{"aliases", "1"}, {"active_aliases", "{row}.`active`"}},
       {"corvale_alias_insert", "corvale_alias_update", "corvale_alias_delete"}},
  };
  return tables;
}

namespace {

// The text is known only at run time, hence fmt::runtime. With the row NEW, "{row}.`quota`"
// becomes "NEW.`quota`", while a text without the mark, such as "1", comes back as it is. A
// literal brace in such a text would have to be doubled.
std::string Over(std::string_view text, std::string_view row) {
  return fmt::format(fmt::runtime(text), fmt::arg("row", row));
}

// The row counts: it has a domain, and the table's condition holds.
std::string Counts(const CountedTable& t, std::string_view row) {
  // The outer parentheses matter: CountTrigger puts this text beside `<=>`, which binds tighter
  // than AND.
  return fmt::format("({}.`domain_id` IS NOT NULL AND ({}))", row, Over(t.counted, row));
}

// Builds an upsert: the first counted row of a domain creates its counts row from the row's own
// values, and later ones are added to it. For a domain at 3 mailboxes, quota 1000 and 2 active, a
// new active mailbox of quota 500 gives 4, 1500 and 3.
std::string Add(const CountedTable& t, std::string_view row) {
  std::string columns, values, sums;
  for (const CountedColumn& c : t.columns) {
    columns += fmt::format(", `{}`", c.column);
    values += ", " + Over(c.value, row);
    sums += fmt::format("{}`{}` = `{}` + {}", sums.empty() ? "" : ", ", c.column, c.column,
                        Over(c.value, row));
  }
  return fmt::format(
      "INSERT INTO `domain_counts` (`domain_id`{}) VALUES ({}.`domain_id`{}) ON DUPLICATE KEY "
      "UPDATE {}",
      columns, row, values, sums);
}

// The mirror of Add, but a plain UPDATE: a domain without a counts row is left without one, and a
// count that falls to zero keeps its row. The values must be those the row had when it was added,
// so callers pass OLD.
std::string Remove(const CountedTable& t, std::string_view row) {
  std::string sets;
  for (const CountedColumn& c : t.columns) {
    sets += fmt::format("{}`{}` = `{}` - {}", sets.empty() ? "" : ", ", c.column, c.column,
                        Over(c.value, row));
  }
  return fmt::format("UPDATE `domain_counts` SET {} WHERE `domain_id` = {}.`domain_id`", sets, row);
}

}  // namespace

// Gives the CREATE TRIGGER statement of one table for the event 0 (insert), 1 (update) or 2
// (delete); another index would read past both arrays.
std::string CountTrigger(const CountedTable& t, std::size_t event) {
  static constexpr std::array<const char*, 3> kEvents{"INSERT", "UPDATE", "DELETE"};
  std::string body;
  if (event == 0) {
    body = fmt::format("IF {} THEN {}; END IF", Counts(t, "NEW"), Add(t, "NEW"));
  } else if (event == 2) {
    body = fmt::format("IF {} THEN {}; END IF", Counts(t, "OLD"), Remove(t, "OLD"));
  } else {
    // Most changes (a password, a name) move no count: they leave the counts row alone, so that
    // they neither write nor wait for it.
    std::string same = fmt::format("{} <=> {} AND OLD.`domain_id` <=> NEW.`domain_id`",
                                   Counts(t, "OLD"), Counts(t, "NEW"));
    // The counted values join the comparison, so that a new quota alone is seen as a change. `<=>`
    // treats two NULLs as equal and gives 1 or 0: with `=`, a row going from no domain to domain 7
    // would compare as NULL, and the IF would skip it.
    for (const CountedColumn& c : t.columns)
      same += fmt::format(" AND {} <=> {}", Over(c.value, "OLD"), Over(c.value, "NEW"));
    // A change is the old row taken out and the new one put in, each if it counts. This covers a
    // quota going from 100 to 250 (minus 100, plus 250), a move from domain 3 to 5, and an alias
    // that starts or stops counting. A row that counts neither before nor after passes both inner
    // IFs untouched.
    body = fmt::format("IF NOT ({}) THEN IF {} THEN {}; END IF; IF {} THEN {}; END IF; END IF",
                       same, Counts(t, "OLD"), Remove(t, "OLD"), Counts(t, "NEW"), Add(t, "NEW"));
  }
  return fmt::format("CREATE TRIGGER `{}` AFTER {} ON `{}` FOR EACH ROW {}", t.triggers[event],
                     kEvents[event], t.table, body);
}

}  // namespace detail

namespace {

using detail::Holes;

// The quota sum as a BIGINT, at most INT64_MAX.
constexpr const char* kQuota = "CAST(LEAST(`quota`, 9223372036854775807) AS SIGNED)";

// One type for each column selected by Of and Lock, in their order: the domain's id first, then
// the five counts that CountsOf takes from index 1 on. A change to either SELECT has to be made in
// all of these places.
const std::vector<mysql::ColumnType> kCountColumns{
    mysql::ColumnType::kInt64, mysql::ColumnType::kInt64, mysql::ColumnType::kInt64,
    mysql::ColumnType::kInt64, mysql::ColumnType::kInt64, mysql::ColumnType::kInt64};

DomainCounts CountsOf(const mysql::RowView& row) {
  return DomainCounts{row.int64(1), row.int64(2), row.int64(3), row.int64(4), row.int64(5)};
}

}  // namespace

DomainCountsClient::DomainCountsClient(config cfg) : cfg_(std::move(cfg)) {}
// Keeps a pointer to `tx`, which must outlive the client. Lock and Touch work only on a client
// bound this way.
DomainCountsClient::DomainCountsClient(config cfg, mysql::Tx& tx)
    : cfg_(std::move(cfg)), tx_(&tx) {}

// A domain without a counts row is missing from the map, so callers must be ready for an id they
// asked for and did not get. An id given twice yields one entry.
std::expected<std::map<std::int64_t, DomainCounts>, Error> DomainCountsClient::Of(
    const std::vector<std::int64_t>& domain_ids) const {
  std::map<std::int64_t, DomainCounts> out;
  // An empty list would make `IN ()`, which the server rejects as a syntax error.
  if (domain_ids.empty()) return out;
  if (domain_ids.size() > kMaxPageSize) {
    return std::unexpected(
        Error(fmt::format("read the counts: at most {} domains at once", kMaxPageSize)));
  }
  // Built anew at each call, unlike the static statements elsewhere, because the number of
  // placeholders follows the number of ids.
  const mysql::Statement statement{
      fmt::format("SELECT `domain_id`, `mailboxes`, `aliases`, {}, `active_mailboxes`, "
                  "`active_aliases` FROM `domain_counts` WHERE `domain_id` IN ({})",
                  kQuota, Holes(domain_ids.size())),
      kCountColumns, true};
  const std::vector<mysql::Param> params(domain_ids.begin(), domain_ids.end());
  auto read = [&](const mysql::RowView& row) { out[row.int64(0)] = CountsOf(row); };
  auto done = detail::WithExec(
      cfg_, tx_, [&](const detail::Exec& e) { return e.run(statement, params, read); });
  if (!done) return std::unexpected(done.error().wrap("read the domains' counts"));
  return out;
}

// Reads the counts with FOR UPDATE, so that what a caller decides from them, such as whether a
// limit leaves room, still holds when it writes. A domain without a counts row gives a default
// DomainCounts.
std::expected<DomainCounts, Error> DomainCountsClient::Lock(std::int64_t domain_id) const {
  static const mysql::Statement statement{
      fmt::format("SELECT `domain_id`, `mailboxes`, `aliases`, {}, `active_mailboxes`, "
                  "`active_aliases` FROM `domain_counts` WHERE `domain_id` = ? FOR UPDATE",
                  kQuota),
      kCountColumns, false};
  const auto fail = [&](const Error& e) {
    return std::unexpected(e.wrap(fmt::format("lock the counts of domain {}", domain_id)));
  };
  // Outside a transaction the lock would end with the statement itself and protect nothing.
  if (tx_ == nullptr) return fail(Error("a row lock needs a transaction (InTransaction)"));
  DomainCounts counts;
  const std::array<mysql::Param, 1> params{domain_id};
  auto read = [&](const mysql::RowView& row) { counts = CountsOf(row); };
  auto done = detail::WithExec(
      cfg_, tx_, [&](const detail::Exec& e) { return e.run(statement, params, read); });
  if (!done) return fail(done.error());
  return counts;
}

std::expected<void, Error> DomainCountsClient::Touch(std::int64_t domain_id) const {
  // A write that changes nothing is no write to the server, so the row is changed and changed
  // back: each statement writes it.
  static const mysql::Statement raise{
      "INSERT INTO `domain_counts` (`domain_id`) VALUES (?) ON DUPLICATE KEY UPDATE `mailboxes` "
      "= `mailboxes` + 1",
      {},
      false};
  static const mysql::Statement lower{
      "UPDATE `domain_counts` SET `mailboxes` = `mailboxes` - 1 WHERE `domain_id` = ?", {}, false};
  const auto fail = [&](const Error& e) {
    return std::unexpected(e.wrap(fmt::format("write the counts of domain {}", domain_id)));
  };
  if (tx_ == nullptr) return fail(Error("a row write needs a transaction (InTransaction)"));
  const std::array<mysql::Param, 1> params{domain_id};
  auto raised = detail::WithExec(cfg_, tx_,
                                 [&](const detail::Exec& e) { return e.run(raise, params); });
  if (!raised) return fail(raised.error());
  // 1: the row was made, with zero counts; 2: an existing row's count was raised.
  if (raised->affected != 2) return {};
  // Comes here for a row that existed: its count goes from, say, 5 to 6 and back to 5 within one
  // transaction, so sessions that read committed data do not see the 6. A row just made already
  // holds the right value and must not be lowered.
  auto lowered = detail::WithExec(cfg_, tx_,
                                  [&](const detail::Exec& e) { return e.run(lower, params); });
  // The raise has already been done at this point, so the caller has to pass the error on and let
  // the transaction roll back.
  if (!lowered) return fail(lowered.error());
  return {};
}

// Reads the kept number rather than counting the domains; it is 0 while the row does not exist,
// which RecountDomains creates.
std::expected<std::int64_t, Error> DomainCountsClient::Domains() const {
  static const mysql::Statement statement{
      "SELECT `value` FROM `kept_counts` WHERE `name` = 'domains'",
      {mysql::ColumnType::kInt64},
      true};
  std::int64_t n = 0;
  auto read = [&](const mysql::RowView& row) { n = row.int64(0); };
  auto done = detail::WithExec(cfg_, tx_,
                               [&](const detail::Exec& e) { return e.run(statement, {}, read); });
  if (!done) return std::unexpected(done.error().wrap("read the number of domains"));
  return n;
}

// Sums over all domains, or over those of one account. The LEFT JOIN keeps a domain without a
// counts row: two domains, one with 4 mailboxes and one without a row, give 2 domains and 4
// mailboxes. COALESCE turns the NULL that SUM gives for no values into 0, and the casts turn its
// DECIMAL into the BIGINT that the columns are read as, the quota being capped first so that it
// fits.
std::expected<CountsTotal, Error> DomainCountsClient::Total(
    std::optional<std::int64_t> account_id) const {
  static constexpr const char* kSums =
      "SELECT COUNT(*), CAST(COALESCE(SUM(d.`active`), 0) AS SIGNED), "
      "CAST(COALESCE(SUM(c.`mailboxes`), 0) AS SIGNED), CAST(COALESCE(SUM(c.`aliases`), 0) AS "
      "SIGNED), CAST(LEAST(COALESCE(SUM(c.`quota`), 0), 9223372036854775807) AS SIGNED), "
      "CAST(COALESCE(SUM(c.`active_mailboxes`), 0) AS SIGNED), "
      "CAST(COALESCE(SUM(c.`active_aliases`), 0) AS SIGNED) ";
  static const std::vector<mysql::ColumnType> kColumns(7, mysql::ColumnType::kInt64);
  static const mysql::Statement every{
      std::string(kSums) + "FROM `domains` d LEFT JOIN `domain_counts` c ON c.`domain_id` = d.`id`",
      kColumns, true};
  static const mysql::Statement of_account{
      std::string(kSums) +
          "FROM `account_domains` p JOIN `domains` d ON d.`id` = p.`domain_id` LEFT JOIN "
          "`domain_counts` c ON c.`domain_id` = d.`id` WHERE p.`account_id` = ?",
      kColumns, true};
  CountsTotal total;
  auto read = [&](const mysql::RowView& row) {
    total = CountsTotal{
        row.int64(0), row.int64(1),
        DomainCounts{row.int64(2), row.int64(3), row.int64(4), row.int64(5), row.int64(6)}};
  };
  std::vector<mysql::Param> params;
  // Added only for an account, as the statement for all domains has no placeholder.
  if (account_id) params.emplace_back(*account_id);
  auto done = detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) {
    return e.run(account_id ? of_account : every, params, read);
  });
  if (!done) return std::unexpected(done.error().wrap("add up the domains' counts"));
  return total;
}

// Ranks domains by the larger of their two used shares, the fullest first and equal ones by name.
// With 45 of 50 mailboxes (0.9) and 200 of 1000 quota (0.2) a domain ranks at 0.9. A limit that is
// not above 0 adds no share, and a domain with neither limit is left out, as is one without a
// counts row, because of the inner join.
std::expected<std::vector<DomainNearLimit>, Error> DomainCountsClient::NearestTheirLimits(
    std::optional<std::int64_t> account_id, std::size_t limit) const {
  static constexpr const char* kSelect =
      "SELECT d.`domain`, c.`mailboxes`, d.`max_mailboxes`, CAST(LEAST(c.`quota`, "
      "9223372036854775807) AS SIGNED), d.`quota` ";
  // Begins with AND, so the text before it must end in a WHERE condition; that is why the
  // statement for all domains says WHERE TRUE.
  static constexpr const char* kOrder =
      " AND (d.`max_mailboxes` > 0 OR d.`quota` > 0) ORDER BY GREATEST(IF(d.`max_mailboxes` > 0, "
      "c.`mailboxes` / d.`max_mailboxes`, 0), IF(d.`quota` > 0, c.`quota` / d.`quota`, 0)) DESC, "
      "d.`domain` LIMIT ?";
  static const std::vector<mysql::ColumnType> kColumns{
      mysql::ColumnType::kText, mysql::ColumnType::kInt64, mysql::ColumnType::kInt64,
      mysql::ColumnType::kInt64, mysql::ColumnType::kInt64};
  static const mysql::Statement every{
      std::string(kSelect) +
          "FROM `domains` d JOIN `domain_counts` c ON c.`domain_id` = d.`id` WHERE TRUE" + kOrder,
      kColumns, true};
  static const mysql::Statement of_account{
      std::string(kSelect) +
          "FROM `account_domains` p JOIN `domains` d ON d.`id` = p.`domain_id` JOIN "
          "`domain_counts` c ON c.`domain_id` = d.`id` WHERE p.`account_id` = ?" +
          kOrder,
      kColumns, true};
  std::vector<DomainNearLimit> out;
  auto read = [&](const mysql::RowView& row) {
    out.push_back(DomainNearLimit{std::string(row.text(0)), row.int64(1), row.int64(2),
                                  row.int64(3), row.int64(4)});
  };
  std::vector<mysql::Param> params;
  if (account_id) params.emplace_back(*account_id);
  // The order follows the placeholders: the account, if there is one, comes before the LIMIT.
  params.emplace_back(static_cast<std::int64_t>(limit));
  auto done = detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) {
    return e.run(account_id ? of_account : every, params, read);
  });
  if (!done) return std::unexpected(done.error().wrap("find the domains nearest their limits"));
  return out;
}

// Runs the statements in order and stops at the first error; undoing the earlier ones is left to
// the transaction around it.
std::expected<void, Error> DomainCountsClient::Run(
    const std::vector<mysql::Statement>& statements) const {
  for (const mysql::Statement& s : statements) {
    auto done = detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) { return e.run(s, {}); });
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

std::expected<void, Error> RecountDomains(Client& client) {
  static const std::vector<mysql::Statement> statements = [] {
    std::vector<mysql::Statement> out;
    // Rows of a domain that is gone cannot be: the key deletes them with it.
    std::string columns, joins, values, sets;
    int n = 0;
    // Each table is summed by domain in a subquery of its own (t1, t2) before the join. Joining
    // the bare rows would pair them up: 3 mailboxes and 2 aliases would count as 6 of each.
    for (const detail::CountedTable& t : detail::CountedTables()) {
      ++n;
      std::string sums;
      for (const detail::CountedColumn& c : t.columns) {
        const std::string value = detail::Over(c.value, "r");
        sums += fmt::format(", SUM({}) AS `{}`", value, c.column);
        columns += fmt::format(", `{}`", c.column);
        values += fmt::format(", COALESCE(t{}.`{}`, 0)", n, c.column);
        sets += fmt::format("{}`{}` = VALUES(`{}`)", sets.empty() ? "" : ", ", c.column, c.column);
      }
      // The LEFT JOIN keeps domains without a counted row, for which the COALESCE above writes 0.
      joins += fmt::format(
          " LEFT JOIN (SELECT r.`domain_id`{} FROM `{}` r WHERE {} GROUP BY r.`domain_id`) t{} ON "
          "t{}.`domain_id` = d.`id`",
          sums, t.table, detail::Counts(t, "r"), n, n, n);
    }
    // Sets the columns instead of adding to them, so running it again gives the same counts.
    out.push_back({fmt::format("INSERT INTO `domain_counts` (`domain_id`{}) SELECT d.`id`{} FROM "
                               "`domains` d{} ON DUPLICATE KEY UPDATE {}",
                               columns, values, joins, sets),
                   {},
                   false});
    out.push_back(
        {"INSERT INTO `kept_counts` (`name`, `value`) SELECT 'domains', COUNT(*) FROM "
         "`domains` ON DUPLICATE KEY UPDATE `value` = VALUES(`value`)",
         {},
         false});
    return out;
  }();
  // One transaction for both statements, so the domains' counts and the number of domains are
  // committed together or not at all.
  auto done = client.InTransaction(
      [&](Tx& tx) -> std::expected<void, Error> { return tx.Counts.Run(statements); });
  if (!done) return std::unexpected(done.error().wrap("count the domains' mailboxes and aliases"));
  return {};
}

}  // namespace corvale::store
