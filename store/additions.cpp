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
    // An administrator's second factor: its TOTP secret, sealed under a key derived from the
    // session key, and the last step a code was taken for (a code is taken once only).
    Addition{Kind::kTable, "account_factors", "account_factors",
             "CREATE TABLE IF NOT EXISTS `account_factors`(`account_id` bigint NOT NULL, "
             "`secret` varchar(255) NOT NULL, `last_step` bigint NOT NULL DEFAULT 0, "
             "`created` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY(`account_id`), "
             "CONSTRAINT `account_factors_accounts` FOREIGN KEY(`account_id`) REFERENCES "
             "`accounts`(`id`) ON DELETE CASCADE) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
    // Its one-time recovery codes, as keyed digests.
    Addition{Kind::kTable, "account_recovery_codes", "account_recovery_codes",
             "CREATE TABLE IF NOT EXISTS `account_recovery_codes`(`account_id` bigint NOT NULL, "
             "`digest` varchar(64) NOT NULL, PRIMARY KEY(`account_id`, `digest`), CONSTRAINT "
             "`account_recovery_codes_accounts` FOREIGN KEY(`account_id`) REFERENCES "
             "`accounts`(`id`) ON DELETE CASCADE) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
    // API tokens, as keyed digests, each with the rights of the account that made it.
    Addition{Kind::kTable, "api_tokens", "api_tokens",
             "CREATE TABLE IF NOT EXISTS `api_tokens`(`id` bigint NOT NULL AUTO_INCREMENT, "
             "`account_id` bigint NOT NULL, `name` varchar(64) NOT NULL, `digest` varchar(64) "
             "NOT NULL, `created` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP, `last_used` "
             "timestamp NULL DEFAULT NULL, `expires` timestamp NULL DEFAULT NULL, PRIMARY "
             "KEY(`id`), UNIQUE KEY `digest`(`digest`), UNIQUE KEY `account_name`(`account_id`, "
             "`name`), CONSTRAINT `api_tokens_accounts` FOREIGN KEY(`account_id`) REFERENCES "
             "`accounts`(`id`) ON DELETE CASCADE) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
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
