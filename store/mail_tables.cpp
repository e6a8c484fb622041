/*
 * Reads the mail server's quota counters, for given mailboxes, a domain, an account or the whole
 * server, and records the Unicode names of domains. The quota functions only read, and sum in the
 * database rather than here. Unicode names are written in two ways: Set() replaces the name of one
 * domain, inside a transaction when the client was made with one, and FillDomainUnicode() adds
 * those still missing.
 */
#include "store/mail_tables.hpp"

#include <fmt/format.h>

#include <array>

#include "store/client.hpp"
#include "store/entity.hpp"
#include "store/query.hpp"
#include "store/statements.hpp"

namespace corvale::store {

using base::Error;

using detail::Holes;

// Only mailboxes with a counter row are in the result, so a caller has to expect absent addresses.
// The keys are the usernames as the table spells them, which may differ in case from the address
// asked for if the collation ignores case.
std::expected<std::map<std::string, QuotaUse>, Error> QuotaUsage(
    Client& client, const std::vector<std::string>& addresses) {
  std::map<std::string, QuotaUse> out;
  // Needed, not just quicker: an empty list would give `IN ()`, which MySQL rejects.
  if (addresses.empty()) return out;
  if (addresses.size() > kMaxPageSize) {
    return std::unexpected(
        Error(fmt::format("quota usage: at most {} mailboxes at once", kMaxPageSize)));
  }
  // Built on each call because the number of holes follows the list: three addresses need three,
  // filled by `params` in the same order.
  const mysql::Statement statement{
      "SELECT `username`, `bytes`, `messages` FROM `quota_usage` WHERE `username` IN (" +
          Holes(addresses.size()) + ")",
      {mysql::ColumnType::kText, mysql::ColumnType::kInt64, mysql::ColumnType::kInt64},
      true};
  std::vector<mysql::Param> params(addresses.begin(), addresses.end());
  auto read = [&](const mysql::RowView& row) {
    out[std::string(row.text(0))] = QuotaUse{row.int64(1), row.int64(2)};
  };
  auto done = detail::RunAlone(client.cfg, statement, params, read);
  if (!done) return std::unexpected(done.error().wrap("read the quota usage"));
  return out;
}

// A domain without mailboxes or counters, or one that does not exist, gives zero and no error: SUM
// over no rows is NULL, which COALESCE turns into 0. SUM of integers is a DECIMAL in MySQL, so the
// CAST is what lets it be read as an int64. Counters of 100 and -20 bytes give 80.
std::expected<QuotaUse, Error> DomainQuotaUsage(Client& client, std::int64_t domain_id) {
  // Dovecot's counters may go below zero for a moment (an expunge counted before a save): the
  // sum is read as it is, in a BIGINT.
  static const mysql::Statement statement{
      "SELECT CAST(COALESCE(SUM(q.`bytes`), 0) AS SIGNED), CAST(COALESCE(SUM(q.`messages`), 0) "
      "AS SIGNED) FROM `mailboxes` m JOIN `quota_usage` q ON q.`username` = m.`username` WHERE "
      "m.`domain_id` = ?",
      {mysql::ColumnType::kInt64, mysql::ColumnType::kInt64},
      true};
  QuotaUse use;
  // Runs once, as an aggregate without GROUP BY returns exactly one row.
  auto read = [&](const mysql::RowView& row) { use = QuotaUse{row.int64(0), row.int64(1)}; };
  const std::array<mysql::Param, 1> params{domain_id};
  auto done = detail::RunAlone(client.cfg, statement, params, read);
  if (!done) {
    return std::unexpected(
        done.error().wrap(fmt::format("read the quota usage of domain {}", domain_id)));
  }
  return use;
}

// Without an account the counters are summed alone, including those whose mailbox is gone. With
// one, the sum goes through its domains and their mailboxes. A domain shared by two accounts
// counts in full for both, so the accounts' sums need not add up to the total.
std::expected<QuotaUse, Error> TotalQuotaUsage(Client& client,
                                               std::optional<std::int64_t> account_id) {
  static const mysql::Statement every{
      "SELECT CAST(COALESCE(SUM(`bytes`), 0) AS SIGNED), CAST(COALESCE(SUM(`messages`), 0) AS "
      "SIGNED) FROM `quota_usage`",
      {mysql::ColumnType::kInt64, mysql::ColumnType::kInt64},
      true};
  static const mysql::Statement of_account{
      "SELECT CAST(COALESCE(SUM(q.`bytes`), 0) AS SIGNED), CAST(COALESCE(SUM(q.`messages`), 0) "
      "AS SIGNED) FROM `account_domains` p JOIN `mailboxes` m ON m.`domain_id` = p.`domain_id` "
      "JOIN `quota_usage` q ON q.`username` = m.`username` WHERE p.`account_id` = ?",
      {mysql::ColumnType::kInt64, mysql::ColumnType::kInt64},
      true};
  QuotaUse use;
  auto read = [&](const mysql::RowView& row) { use = QuotaUse{row.int64(0), row.int64(1)}; };
  std::vector<mysql::Param> params;
  // The parameters must fit the statement chosen below: one hole for an account, none for the
  // whole server.
  if (account_id) params.emplace_back(*account_id);
  auto done = detail::RunAlone(client.cfg, account_id ? of_account : every, params, read);
  if (!done) return std::unexpected(done.error().wrap("add up the quota usage"));
  return use;
}

// Keeps only a pointer to the transaction, which must outlive this client.
DomainUnicodeClient::DomainUnicodeClient(config cfg, mysql::Tx& tx)
    : cfg_(std::move(cfg)), tx_(&tx) {}

// Inserts the name or, when the domain has one already, overwrites it, so calling it again is
// harmless. That rests on `domain_id` being a unique key of the table.
std::expected<void, Error> DomainUnicodeClient::Set(std::int64_t domain_id,
                                                    std::string_view unicode) const {
  static const mysql::Statement statement{
      "INSERT INTO `domain_unicode` (`domain_id`, `name`) VALUES (?, ?) ON DUPLICATE KEY UPDATE "
      "`name` = VALUES(`name`)",
      {},
      false};
  const std::array<mysql::Param, 2> params{domain_id, unicode};
  auto done =
      detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) { return e.run(statement, params); });
  if (!done) {
    return std::unexpected(
        done.error().wrap(fmt::format("record the Unicode name of domain {}", domain_id)));
  }
  return {};
}

// Can be repeated: names already recorded are left out by the join, so a run after a failure goes
// on with the rest. Each insert stands alone, and those made before an error remain. The two LIKE
// patterns find an A-label at the start ("xn--bcher-kva.example") or after a dot
// ("mail.xn--bcher-kva.example").
std::expected<std::int64_t, Error> FillDomainUnicode(
    Client& client, const std::function<std::string(std::string_view)>& unicode_of) {
  // Only names with an A-label can have a Unicode form; the LIKE finds them in one pass.
  static const mysql::Statement missing{
      "SELECT d.`id`, d.`domain` FROM `domains` d LEFT JOIN `domain_unicode` u ON u.`domain_id` "
      "= d.`id` WHERE u.`domain_id` IS NULL AND (d.`domain` LIKE 'xn--%' OR d.`domain` LIKE "
      "'%.xn--%')",
      {mysql::ColumnType::kInt64, mysql::ColumnType::kText},
      true};
  // A domain deleted meanwhile leaves nothing to record: the join finds no row then.
  static const mysql::Statement insert{
      "INSERT IGNORE INTO `domain_unicode` (`domain_id`, `name`) SELECT `id`, ? FROM `domains` "
      "WHERE `id` = ?",
      {},
      false};
  // All names are collected before the first insert, so no statement runs while the rows are still
  // being read.
  std::vector<std::pair<std::int64_t, std::string>> found;
  auto read = [&](const mysql::RowView& row) {
    found.emplace_back(row.int64(0), std::string(row.text(1)));
  };
  auto done = detail::RunAlone(client.cfg, missing, {}, read);
  if (!done) return std::unexpected(done.error().wrap("look for domains without a Unicode name"));
  std::int64_t recorded = 0;
  for (const auto& [id, name] : found) {
    const std::string unicode = unicode_of(name);
    // An empty result means there is no Unicode form to record; the domain stays without a row and
    // is found again on the next run.
    if (unicode.empty()) continue;
    // The name comes first and the id second, following the holes in the statement's text.
    const std::array<mysql::Param, 2> params{std::string_view(unicode), id};
    auto added = detail::RunAlone(client.cfg, insert, params);
    if (!added) {
      return std::unexpected(
          added.error().wrap(fmt::format("record the Unicode name of domain {}", id)));
    }
    // Adds 1 for a new row and 0 when the domain has gone or another run recorded it first, so the
    // result counts rows really added.
    recorded += static_cast<std::int64_t>(added->affected);
  }
  return recorded;
}

}  // namespace corvale::store
