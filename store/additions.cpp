#include "store/additions.hpp"

#include <fmt/format.h>

#include <array>

#include "lib/base/quote.hpp"
#include "store/entity.hpp"

namespace corvale::store {

using base::Error;
using base::quote;

namespace {

using Kind = Addition::Kind;

// The rows of each addition are written as the described tables are (utf8mb4, binary
// collation), and a row that belongs to a described record goes with it.
constexpr std::array kAdditions{
    // The session generation of an account, part of every session's fingerprint: raising it
    // ends all the account's sessions in every instance (sign-out, deactivation, a password
    // change).
    Addition{Kind::kTable, "account_sessions", "account_sessions",
             "CREATE TABLE IF NOT EXISTS `account_sessions`(`account_id` bigint NOT NULL, "
             "`generation` bigint NOT NULL DEFAULT 0, PRIMARY KEY(`account_id`), CONSTRAINT "
             "`account_sessions_accounts` FOREIGN KEY(`account_id`) REFERENCES `accounts`(`id`) "
             "ON DELETE CASCADE) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
    // One row per rule that changes must decide one at a time in every process and on every
    // node of a cluster (see change_locks.hpp).
    Addition{Kind::kTable, "change_locks", "change_locks",
             "CREATE TABLE IF NOT EXISTS `change_locks`(`name` varchar(64) NOT NULL, `version` "
             "bigint NOT NULL DEFAULT 0, PRIMARY KEY(`name`)) CHARACTER SET utf8mb4 COLLATE "
             "utf8mb4_bin"},
    // Each mailbox's usage as Dovecot's quota counts it, written by Dovecot through its dict over
    // SQL (the only table the mail daemons' read-only login may write). Keyed by the address as
    // Dovecot knows the user; the dict adds to the counters with ON DUPLICATE KEY UPDATE.
    Addition{Kind::kTable, "quota_usage", "quota_usage",
             "CREATE TABLE IF NOT EXISTS `quota_usage`(`username` varchar(255) NOT NULL, `bytes` "
             "bigint NOT NULL DEFAULT 0, `messages` bigint NOT NULL DEFAULT 0, PRIMARY "
             "KEY(`username`)) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
    // The Unicode form of a domain stored with A-labels ("bücher.example" beside
    // "xn--bcher-kva.example"), so that Postfix finds the domain by the form an SMTPUTF8 client
    // sends; it goes with its domain.
    Addition{Kind::kTable, "domain_unicode", "domain_unicode",
             "CREATE TABLE IF NOT EXISTS `domain_unicode`(`domain_id` bigint NOT NULL, `name` "
             "varchar(255) NOT NULL, PRIMARY KEY(`domain_id`), UNIQUE KEY `name`(`name`), "
             "CONSTRAINT `domain_unicode_domains` FOREIGN KEY(`domain_id`) REFERENCES "
             "`domains`(`id`) ON DELETE CASCADE) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
    // The address an alias row is for: "ann@example.com", "@example.com" for a catch-all or an
    // alias domain. The described rows have none and stay as they are (NULL, which the unique
    // index lets any number of rows have).
    Addition{Kind::kColumn, "alias", "address",
             "ALTER TABLE `alias` ADD COLUMN `address` varchar(255) CHARACTER SET utf8mb4 COLLATE "
             "utf8mb4_bin NULL DEFAULT NULL"},
    // One row per address, also when two instances write it at once; Postfix's look-ups go by it.
    Addition{Kind::kIndex, "alias", "address",
             "ALTER TABLE `alias` ADD UNIQUE INDEX `address`(`address`)"},
    // A domain's aliases in address order, for its list, its search and its count.
    Addition{Kind::kIndex, "alias", "domain_address",
             "ALTER TABLE `alias` ADD INDEX `domain_address`(`domain_id`, `address`)"},
};

const mysql::Statement& ExistsStatement(Kind kind) {
  static const std::array<mysql::Statement, 3> statements{
      mysql::Statement{"SELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`TABLES` WHERE `TABLE_SCHEMA` = "
                       "(SELECT DATABASE()) AND `TABLE_NAME` = ?",
                       {mysql::ColumnType::kInt64},
                       true},
      mysql::Statement{"SELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`COLUMNS` WHERE `TABLE_SCHEMA` = "
                       "(SELECT DATABASE()) AND `TABLE_NAME` = ? AND `COLUMN_NAME` = ?",
                       {mysql::ColumnType::kInt64},
                       true},
      mysql::Statement{"SELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`STATISTICS` WHERE "
                       "`TABLE_SCHEMA` = (SELECT DATABASE()) AND `TABLE_NAME` = ? AND "
                       "`INDEX_NAME` = ?",
                       {mysql::ColumnType::kInt64},
                       true},
  };
  return statements[static_cast<std::size_t>(kind)];
}

std::expected<bool, Error> Present(Client& client, const Addition& a) {
  std::int64_t count = 0;
  auto read = [&](const mysql::RowView& row) { count = row.int64(0); };
  const std::array<mysql::Param, 2> params{a.table, a.name};
  const std::span<const mysql::Param> given =
      std::span(params).first(a.kind == Kind::kTable ? 1 : 2);
  auto done = detail::WithExec(client.cfg, nullptr, [&](const detail::Exec& e) {
    return e.run(ExistsStatement(a.kind), given, read);
  });
  if (!done) return std::unexpected(done.error().wrap("look for " + a.Describe()));
  return count > 0;
}

}  // namespace

std::string Addition::Describe() const {
  switch (kind) {
    case Kind::kTable:
      return "table " + quote(table);
    case Kind::kColumn:
      return fmt::format("column {}.{}", quote(table), quote(name));
    case Kind::kIndex:
      return fmt::format("index {}.{}", quote(table), quote(name));
  }
  return {};
}

std::span<const Addition> Additions() { return kAdditions; }

std::expected<std::vector<Addition>, Error> MissingAdditions(Client& client) {
  std::vector<Addition> missing;
  for (const Addition& a : kAdditions) {
    auto present = Present(client, a);
    if (!present) return std::unexpected(present.error());
    if (!*present) missing.push_back(a);
  }
  return missing;
}

std::expected<void, Error> ApplyAdditions(Client& client) {
  for (const Addition& a : kAdditions) {
    auto present = Present(client, a);
    if (!present) return std::unexpected(present.error());
    if (*present) continue;
    const mysql::Statement statement{std::string(a.sql), {}, false};
    auto done = detail::WithExec(client.cfg, nullptr,
                                 [&](const detail::Exec& e) { return e.run(statement, {}); });
    if (done) continue;
    // Another install may have made it between the look and the statement.
    auto now = Present(client, a);
    if (now && *now) continue;
    return std::unexpected(done.error().wrap("add " + a.Describe()));
  }
  return {};
}

std::string MissingAdvice(const std::vector<Addition>& missing) {
  std::string what;
  for (const Addition& a : missing) what += (what.empty() ? "" : ", ") + a.Describe();
  return fmt::format(
      "the database lacks what the management mode adds to it ({}); run corvale install with "
      "ui.manage on",
      what);
}

}  // namespace corvale::store
